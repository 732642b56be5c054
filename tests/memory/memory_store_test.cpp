/*
 * Calls the kernel's memory functions as named sessions and checks the entries, the events and the
 * error texts they give. Tests that look at events subscribe first, act, then drain the receiver,
 * because it sees only what is sent after it subscribed. Expired entries go when a get or a search
 * meets them, and each such removal sends a delete event that the tests count. The last test needs
 * no kernel and fixes the text of a stored row.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "support/kernel_fixture.h"
#include "memory/memory_store.h"

namespace halvenor::kernel {
namespace {

using testing::KernelTest;

class Memory : public KernelTest {
  protected:
    void SetUp() override { k = boot(); }
    // Takes out what is waiting, so a second call returns only newer events. It stops at the first
    // result that is not an Event, Lagged included, so a test must not let more events pile up
    // than the bus holds.
    std::vector<Event> drain(memory::Receiver& rx) {
        std::vector<Event> out;
        for (;;) {
            auto r = rx.try_recv();
            if (auto* e = std::get_if<Event>(&r))
                out.push_back(std::move(*e));
            else
                return out;
        }
    }
    std::shared_ptr<Kernel> k;
};

TEST_F(Memory, SetKeepsCreatedMovesUpdatedAndClearsExpiry) {
    // The repeated tag is deliberate: tags are kept as given, duplicates included.
    auto first = k->memory_set("default", "n", "k", 1, {"a", "a"}, 60000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->tags, (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(*first->expires_ms, first->updated_ms + 60000);
    // Times count in milliseconds. Without the pause both sets could fall into the same one, and
    // updated_ms would not be seen to grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto second = k->memory_set("default", "n", "k", 2, {}, std::nullopt);
    EXPECT_EQ(second->created_ms, first->created_ms);
    EXPECT_GT(second->updated_ms, first->updated_ms);
    EXPECT_FALSE(second->expires_ms);
    EXPECT_EQ(k->memory_get("default", "n", "k")->value, 2);
}

TEST_F(Memory, TtlZeroExpiresAtOnceAndHugeTtlSaturates) {
    auto rx = k->memory().events().subscribe();
    auto zero = k->memory_set("default", "n", "gone", 1, {}, 0);
    EXPECT_EQ(zero->expires_ms, zero->updated_ms);
    // The get may run in the same millisecond as the set and must still miss, so an entry counts
    // as expired once the clock reaches expires_ms, not only after it.
    auto miss = k->memory_get("default", "n", "gone");
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().text(), "not found: n/gone");
    auto events = drain(rx);
    // The first event is the set, the second the delete sent when the get found the entry expired.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, (Json{{"op", "delete"}, {"key", "gone"}}));
    EXPECT_EQ(events[1].topic, "memory.n");
    EXPECT_FALSE(events[1].source);

    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // A plain sum would wrap around: updated_ms plus the largest 64-bit value comes out as
    // updated_ms - 1, already in the past. The expiry stops at the maximum instead, so the get
    // below still finds the entry.
    EXPECT_EQ(*k->memory_set("default", "n", "forever", 1, {}, kMax)->expires_ms, kMax);
    EXPECT_TRUE(k->memory_get("default", "n", "forever"));
}

TEST_F(Memory, SetEventCarriesTheEntry) {
    auto rx = k->memory().events().subscribe();
    auto e = k->memory_set("default", "ns", "k", Json{{"v", 1}}, {"t"}, std::nullopt);
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].topic, "memory.ns");
    // Event and entry carry the same time, so a subscriber can match one to the other.
    EXPECT_EQ(events[0].timestamp_ms, e->updated_ms);
    EXPECT_EQ(events[0].payload, (Json{{"op", "set"}, {"key", "k"}, {"entry", e->to_value()}}));
    // A live get sends nothing.
    EXPECT_TRUE(k->memory_get("default", "ns", "k"));
    EXPECT_TRUE(drain(rx).empty());
}

TEST_F(Memory, DeleteReportsWhetherItRemoved) {
    auto rx = k->memory().events().subscribe();
    // Deleting an absent key is a success that holds false, not an error, and it sends no event.
    EXPECT_FALSE(*k->memory_delete("default", "n", "absent"));
    EXPECT_TRUE(drain(rx).empty());
    k->memory_set("default", "n", "k", 1, {}, std::nullopt);
    // Throws away the set event, so that the next drain holds only the delete.
    drain(rx);
    EXPECT_TRUE(*k->memory_delete("default", "n", "k"));
    auto events = drain(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["op"], "delete");
}

TEST_F(Memory, SearchPurgesExpiredThenFiltersAndSorts) {
    k->memory_set("default", "b", "k1", "abc-text", {"red"}, std::nullopt);
    k->memory_set("default", "a", "z", 10, {"blue", "red"}, std::nullopt);
    k->memory_set("default", "a", "y", Json{{"inner", true}}, {}, std::nullopt);
    k->memory_set("default", "a", "old", 1, {}, 0);
    k->memory_set("default", "c", "old", 1, {}, 0);
    // Subscribed only after the entries are in, so the count below covers the purge alone and not
    // the five sets.
    auto rx = k->memory().events().subscribe();

    auto all = k->memory_search("default", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    std::vector<std::string> order;
    for (const auto& e : *all) order.push_back(e.namespace_ + "/" + e.key);
    // Sorted by namespace first and then by key, whatever the order of insertion, which began with
    // b/k1.
    EXPECT_EQ(order, (std::vector<std::string>{"a/y", "a/z", "b/k1"}));
    EXPECT_EQ(drain(rx).size(), 2u);  // one delete event per expired entry

    struct Case {
        std::optional<std::string> ns, query, tag;
        std::vector<std::string> keys;
    };
    // The filters given must all hold. With a, 1 and red only z is left, because k1 also matches
    // the query and the tag but lies in namespace b. An empty query matches every entry.
    const Case cases[] = {
        {"a", std::nullopt, std::nullopt, {"y", "z"}},      {std::nullopt, std::nullopt, "red", {"z", "k1"}},
        {std::nullopt, "\"abc", std::nullopt, {"k1"}},   // inside the value's JSON text
        {std::nullopt, "1", std::nullopt, {"z", "k1"}},  // value 10; key k1
        {std::nullopt, "inner", std::nullopt, {"y"}},       {std::nullopt, "lu", std::nullopt, {"z"}},  // a tag
        {std::nullopt, "", std::nullopt, {"y", "z", "k1"}}, {"a", "1", "red", {"z"}},
        {"none", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        auto found = k->memory_search("default", c.ns, c.query, c.tag);
        ASSERT_TRUE(found);
        for (const auto& e : *found) got.push_back(e.key);
        EXPECT_EQ(got, c.keys) << c.query.value_or("-");
    }
}

TEST_F(Memory, PublishNeedsNoSubscriberAndNamesItsSource) {
    auto ev = k->memory_publish("default", "memory.fake", Json{{"x", 1}});
    ASSERT_TRUE(ev);
    // A session may publish on a topic that looks like one of the store's own. The source tells
    // them apart: a published event names its session, while the store's events have none.
    EXPECT_EQ(ev->source, "default");
    EXPECT_EQ(ev->topic, "memory.fake");
    EXPECT_EQ(json_compact(ev->to_value()).find(R"("source":"default")") != std::string::npos, true);
}

TEST_F(Memory, GateAndNamespaceRules) {
    // An empty capability set leaves the session without allow_memory, so each of the five calls
    // below is denied.
    ASSERT_TRUE(k->session_create("nomem", "n", {}));
    const std::string denied = "permission denied: session nomem lacks capability allow_memory";
    EXPECT_EQ(k->memory_set("nomem", "n", "k", 1, {}, std::nullopt).error().text(), denied);
    EXPECT_EQ(k->memory_get("nomem", "n", "k").error().text(), denied);
    EXPECT_EQ(k->memory_delete("nomem", "n", "k").error().text(), denied);
    EXPECT_EQ(k->memory_search("nomem", {}, {}, {}).error().text(), denied);
    EXPECT_EQ(k->memory_publish("nomem", "t", 1).error().text(), denied);
    // An unknown session is reported as not found, not as a denied permission.
    EXPECT_EQ(k->memory_get("ghost", "n", "k").error().text(), "not found: session ghost");

    // "a\x1f" + "b" would otherwise meet "a" + "\x1f" "b" in one stored key.
    ASSERT_TRUE(k->memory_set("default", "a",
                              "\x1f"
                              "b",
                              1, {}, std::nullopt));
    // The stored key is the namespace, the byte 1f and the key. Both pairs would give a, 1f, 1f,
    // b, so the namespace holding the separator is refused, while a key may hold it.
    auto clash = k->memory_set("default", "a\x1f", "b", 2, {}, std::nullopt);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().kind(), ErrorKind::InvalidArgument);
    // The first entry must still have its value. The literal is split because b is a hex digit and
    // would be read into the escape.
    EXPECT_EQ(k->memory_get("default", "a",
                            "\x1f"
                            "b")
                  ->value,
              1);
}

TEST(MemoryRows, RowTextIsCompactInDeclarationOrder) {
    // A dump sorted by name would start with created_ms; the row starts with namespace instead. An
    // absent expiry is written out as null.
    MemoryEntry e{"n", "k", 1, {}, 5, 5, std::nullopt};
    EXPECT_EQ(memory::row_text(e),
              R"({"namespace":"n","key":"k","value":1,"tags":[],"created_ms":5,"updated_ms":5,"expires_ms":null})");
}

}  // namespace
}  // namespace halvenor::kernel
