// Writers that share commits: the cache, the file and the events keep one order of changes, and
// the coroutine forms resume only once their change is durable.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <thread>

#include "memory/memory_store.h"
#include "support/temp_dir.h"

namespace halvenor::memory {
namespace {

namespace asio = boost::asio;
using testing::TempDir;

class GroupCommit : public ::testing::Test {
  protected:
    std::unique_ptr<MemoryStore> open() {
        auto s = MemoryStore::open(dir.path() / "memory.vost");
        EXPECT_TRUE(s) << (s ? "" : s.error().text());
        return s ? std::move(*s) : nullptr;
    }
    TempDir dir;
};

// Threads race sets and deletes over a few shared keys. Whatever order the store chose, the last
// event for each key, the cache and (after a restart) the file all name the same final state (its
// creation time included), and each thread's own changes to a key are announced in the order it
// made them.
TEST_F(GroupCommit, RacingWritersAgreeAcrossCacheFileAndEvents) {
    constexpr int kThreads = 16, kRounds = 20, kKeys = 4;
    std::map<std::string, std::optional<Json>> final_state;  // none: deleted
    std::map<std::string, std::uint64_t> final_created;
    {
        auto store = open();
        ASSERT_TRUE(store);
        auto rx = store->events().subscribe();
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    const std::string key = "k" + std::to_string((t + i) % kKeys);
                    if (i % 5 == 4)
                        EXPECT_TRUE(store->remove("n", key));
                    else
                        EXPECT_TRUE(store->set("n", key, Json{{"t", t}, {"i", i}}, {}, std::nullopt));
                }
            });
        for (auto& w : writers) w.join();

        std::map<std::pair<int, std::string>, int> last_round;  // thread and key -> round announced
        for (;;) {
            auto r = rx.try_recv();
            if (std::holds_alternative<Empty>(r)) break;
            ASSERT_TRUE(std::holds_alternative<Event>(r)) << "events were lost";
            const Json& p = std::get<Event>(r).payload;
            const std::string key = p["key"].get<std::string>();
            if (p["op"] == "delete") {
                final_state[key] = std::nullopt;
                continue;
            }
            const Json& v = p["entry"]["value"];
            final_state[key] = v;
            final_created[key] = p["entry"]["created_ms"].get<std::uint64_t>();
            auto [it, first] = last_round.try_emplace({v["t"].get<int>(), key}, v["i"].get<int>());
            if (!first) {
                EXPECT_LT(it->second, v["i"].get<int>()) << "thread " << v["t"] << " key " << key;
                it->second = v["i"].get<int>();
            }
        }
        ASSERT_EQ(final_state.size(), std::size_t{kKeys});
        for (const auto& [key, value] : final_state) {
            auto got = store->get("n", key);
            EXPECT_EQ(got.has_value(), value.has_value()) << key;
            if (got && value) {
                EXPECT_EQ(got->value, *value) << key;
                EXPECT_EQ(got->created_ms, final_created[key]) << key;
            }
        }
    }
    auto store = open();
    ASSERT_TRUE(store);
    for (const auto& [key, value] : final_state) {
        auto got = store->get("n", key);
        EXPECT_EQ(got.has_value(), value.has_value()) << key << " after the restart";
        if (got && value) {
            EXPECT_EQ(got->value, *value) << key << " after the restart";
            EXPECT_EQ(got->created_ms, final_created[key]) << key << " after the restart";
        }
    }
}

// The coroutine forms on an event loop that has no other work: the loop keeps running while a
// change waits for its commit, and every change is in the file once its coroutine has resumed.
TEST_F(GroupCommit, CoroutineFormsResumeOnceDurable) {
    constexpr int kWriters = 50;
    int resumed = 0;
    std::optional<Result<bool>> removed;
    std::optional<Result<MemoryEntry>> fetched;
    std::optional<Result<std::vector<MemoryEntry>>> found;
    {
        auto store = open();
        ASSERT_TRUE(store);
        MemoryStore* s = store.get();
        ASSERT_TRUE(s->set("n", "expired", 1, {}, 0));
        asio::io_context io;
        for (int i = 0; i < kWriters; ++i)
            asio::co_spawn(
                io,
                [s, i, &resumed]() -> asio::awaitable<void> {
                    std::string key = "w" + std::to_string(i);
                    std::vector<std::string> tags{"t"};
                    auto r = co_await s->set_async("n", std::move(key), i, std::move(tags), std::nullopt);
                    EXPECT_TRUE(r) << r.error().text();
                    ++resumed;
                },
                asio::detached);
        asio::co_spawn(
            io,
            [s, &removed, &fetched, &found]() -> asio::awaitable<void> {
                fetched = co_await s->get_async("n", "expired");
                removed = co_await s->remove_async("n", "w0");
                found = co_await s->search_async("n", std::nullopt, std::string("t"));
            },
            asio::detached);
        io.run();
        EXPECT_EQ(resumed, kWriters);
        ASSERT_TRUE(fetched && removed && found);
        ASSERT_FALSE(*fetched);
        EXPECT_EQ(fetched->error().text(), "not found: n/expired");
        EXPECT_TRUE(**removed);
        EXPECT_EQ((*found)->size(), std::size_t{kWriters - 1});
    }
    auto store = open();
    ASSERT_TRUE(store);
    auto all = store->search("n", std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), std::size_t{kWriters - 1});
    EXPECT_FALSE(store->get("n", "expired"));
    EXPECT_FALSE(store->get("n", "w0"));
}

}  // namespace
}  // namespace halvenor::memory
