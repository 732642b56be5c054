/*
 * Checks what the memory store keeps in its file and how it starts from a file that already
 * exists. Only one store at a time can have the file open, so tests that model a restart end the
 * first store by leaving a block before they open the next. Some tests plant rows through the
 * database library first, to see what the store makes of contents it would not write itself. The
 * last one checks when a kernel opens the file.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vost/vost.h>

#include "support/kernel_fixture.h"
#include "memory/memory_store.h"

namespace halvenor::memory {
namespace {

using testing::TempDir;

class Persistence : public ::testing::Test {
  protected:
    // The fixture does not create the data directory; opening a store on this path does.
    std::filesystem::path db() const { return dir.path() / "data" / "memory.vost"; }
    // Records the reason when opening fails and returns null. Tests that expect a refusal call
    // MemoryStore::open themselves, as this helper would mark them failed.
    std::unique_ptr<MemoryStore> open() {
        auto s = MemoryStore::open(db());
        EXPECT_TRUE(s) << (s ? "" : s.error().text());
        return s ? std::move(*s) : nullptr;
    }
    // Writes raw rows into the table, as a damaged or older file would hold them.
    void put_rows(const std::vector<std::pair<std::string, std::string>>& rows,
                  vost::KeyKind kind = vost::KeyKind::Str) {
        std::filesystem::create_directories(db().parent_path());
        // The database is local to this helper, so it is closed and its lock released before the
        // test opens a store on the same file.
        auto database = vost::Database::open(db().string());
        ASSERT_TRUE(database) << database.error().message();
        auto tx = database->begin_write();
        ASSERT_TRUE(tx);
        {
            auto table = tx->open_table("memory", kind);
            ASSERT_TRUE(table) << table.error().message();
            for (const auto& [k, v] : rows) ASSERT_TRUE(table->insert(vost::as_bytes(k), vost::as_bytes(v)));
        }
        ASSERT_TRUE(tx->commit());
    }
    TempDir dir;
};

TEST_F(Persistence, EntriesSurviveARestartUnchanged) {
    // Declared outside the block so that it outlives the first store and can be compared after the
    // restart.
    MemoryEntry kept;
    {
        auto store = open();
        ASSERT_TRUE(std::filesystem::exists(db()));
        // Ten minutes to live, so the entry keeps an expiry to compare but does not expire during
        // the test.
        kept = *store->set("n", "k", Json{{"deep", {1, 2}}}, {"t"}, 600000);
        ASSERT_TRUE(store->set("n", "gone", 1, {}, std::nullopt));
        ASSERT_TRUE(*store->remove("n", "gone"));
    }
    auto store = open();
    auto got = store->get("n", "k");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_direct(), kept.to_direct());
    EXPECT_FALSE(store->get("n", "gone"));
}

TEST_F(Persistence, SecondOpenIsRefusedAndTheFirstGoesOn) {
    auto first = open();
    auto second = MemoryStore::open(db());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::Other);
    EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
    // The refused open must leave the lock and the file of the first store as they were.
    EXPECT_TRUE(first->set("n", "k", 1, {}, std::nullopt));
}

// A store opened on first use holds the lock from the start, sees what is stored and keeps what
// it writes; one whose file is not there yet makes it at once.
TEST_F(Persistence, StoreOpenedOnFirstUseLocksAtOnceAndWritesThrough) {
    {
        auto store = open();
        ASSERT_TRUE(store->set("n", "kept", 1, {}, std::nullopt));
    }
    {
        auto lazy = MemoryStore::open(db(), true);
        ASSERT_TRUE(lazy) << lazy.error().text();
        // At this point the lazy store has not been read or written, yet it already refuses both
        // ways of opening.
        for (bool on_first_use : {false, true}) {
            auto second = MemoryStore::open(db(), on_first_use);
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
        }
        // This get is the first use, so the stored row is read from here on.
        EXPECT_EQ((*lazy)->get("n", "kept")->value, 1);
        ASSERT_TRUE((*lazy)->set("n", "added", 2, {}, std::nullopt));
        auto second = MemoryStore::open(db());
        ASSERT_FALSE(second);  // the database holds the lock now
        EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
    }
    {
        auto store = open();
        EXPECT_EQ(store->get("n", "added")->value, 2);
    }
    const auto fresh = dir.path() / "fresh" / "memory.vost";
    // There is nothing to put off when the file does not exist, so it is created within open even
    // with opening on first use.
    auto made = MemoryStore::open(fresh, true);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(std::filesystem::exists(fresh));
    // made is still alive and holds the new file.
    EXPECT_FALSE(MemoryStore::open(fresh));
}

TEST_F(Persistence, EntryThatExpiredWhileStoppedIsPurgedFromCacheAndFile) {
    {
        auto store = open();
        ASSERT_TRUE(store->set("n", "short", 1, {}, 1));
    }
    // The entry lives for one millisecond, so it expires while no store is open and nothing is
    // there to remove it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        auto store = open();
        auto rx = store->events().subscribe();
        // Opening loads the expired entry, and it is this get that removes it. That is why the
        // delete event reaches a receiver that subscribed only after the open.
        auto miss = store->get("n", "short");
        ASSERT_FALSE(miss);
        EXPECT_EQ(miss.error().text(), "not found: n/short");
        EXPECT_TRUE(std::holds_alternative<Event>(rx.try_recv()));  // its delete event
    }
    auto store = open();
    EXPECT_TRUE(store->search(std::nullopt, std::nullopt, std::nullopt)->empty());
}

TEST_F(Persistence, UndecodableRowsAreLeftOutOthersLoad) {
    // The byte that stands between namespace and key in a stored key.
    const std::string sep = "\x1f";
    // An ASSERT inside put_rows leaves only put_rows; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(put_rows({
        {"n" + sep + "good",
         R"({"namespace":"n","key":"good","value":1,"tags":[],"created_ms":5,"updated_ms":6,"expires_ms":null})"},
        {"n" + sep + "extra",
         R"(  {"namespace":"n","key":"extra","value":2,"tags":["a"],"created_ms":5,"updated_ms":6,"other":true}  )"},
        {"n" + sep + "array", R"(["n","array",3,[],5,6,null])"},
        {"n" + sep + "notjson", "{nope"},
        {"n" + sep + "nocreated", R"({"namespace":"n","key":"nocreated","value":1,"tags":[],"updated_ms":6})"},
        {"n" + sep + "twice",
         R"({"namespace":"n","key":"twice","key":"x","value":1,"tags":[],"created_ms":5,"updated_ms":6})"},
        {"n" + sep + "negative",
         R"({"namespace":"n","key":"negative","value":1,"tags":[],"created_ms":-5,"updated_ms":6})"},
        {"n" + sep + "badtags",
         R"({"namespace":"n","key":"badtags","value":1,"tags":[1],"created_ms":5,"updated_ms":6})"},
        {"n" + sep + "short", R"(["n","short",3,[],5,6])"},
    }));
    auto store = open();
    ASSERT_TRUE(store);
    auto all = store->search(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    std::vector<std::string> keys;
    for (const auto& e : *all) keys.push_back(e.key);
    // A row may be an object or an array of all seven fields in order. Space around it, an unknown
    // member and a missing expires_ms are accepted in an object. Broken JSON, a missing or
    // negative created_ms, a member given twice, a tag that is not a string and an array of six
    // fields each cost that row alone.
    EXPECT_EQ(keys, (std::vector<std::string>{"array", "extra", "good"}));
    EXPECT_EQ(store->get("n", "extra")->tags, std::vector<std::string>{"a"});
    EXPECT_FALSE(store->get("n", "extra")->expires_ms);
    EXPECT_EQ(store->get("n", "good")->created_ms, 5u);
}

TEST_F(Persistence, TableOfOtherTypesLoadsNothingAndWritesFail) {
    // The table is made with byte keys, where the store works with string keys.
    ASSERT_NO_FATAL_FAILURE(put_rows({{"k", "v"}}, vost::KeyKind::Bytes));
    auto store = open();
    // A table of the wrong type does not fail the open. The store starts empty, and the mismatch
    // comes out at the first write.
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->search(std::nullopt, std::nullopt, std::nullopt)->empty());
    auto rx = store->events().subscribe();
    auto set = store->set("n", "k", 1, {}, std::nullopt);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));  // no event for a failed write
    EXPECT_TRUE(store->get("n", "k"));                          // the cache keeps the change
}

TEST_F(Persistence, KernelOpensTheFileUnlessMemoryOnly) {
    platform::Runtime rt(2);
    auto cfg = KernelConfig::make(dir.path() / "home");
    cfg.scheduler_workers = 1;
    auto k = rt.block_on(kernel::Kernel::open(cfg));
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "home/memory.vost"));
    // k is still alive and holds the lock on the file in this home, so a second kernel there is
    // refused.
    auto again = rt.block_on(kernel::Kernel::open(cfg));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Database already open. Cannot acquire lock.");
    cfg.memory_only = true;
    // This works with the same home while k still holds the lock, which shows that a memory-only
    // kernel does not open the file.
    EXPECT_TRUE(rt.block_on(kernel::Kernel::open(cfg)));
}

}  // namespace
}  // namespace halvenor::memory
