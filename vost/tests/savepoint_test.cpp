// Persistent savepoint records and their restore at open, with fixtures written by our own
// encoder straight into the system tables.
#include <gtest/gtest.h>

#include <random>

#include "db.h"
#include "transactions.h"
#include "support/store_fixture.h"
#include "tree_store/page_store/savepoint.h"

namespace vost {

// Checks the record layout byte by byte, then the length rules, then random damage.
TEST(SavepointFormat, RoundTripsAndRefusesBadLengths) {
    Savepoint v2;
    v2.id = 7;
    v2.transaction_id = 40;
    v2.user_root = RootRecord{{0, 3, 1}, {5, 6}, 9};
    v2.freed_root = RootRecord{{0, 4, 0}, {1, 2}, 3};
    // Both regions have the same length because the format stores a single length for all of them,
    // at offset 120.
    v2.regions = {std::vector<std::uint8_t>(10, 1), std::vector<std::uint8_t>(10, 2)};
    auto b = v2.to_bytes();
    // The fixed part is 17 bytes of version and ids, three root slots of 33 bytes (17 + 99 = 116),
    // then two 4-byte counts, giving 124. The two regions add 2 * 10 bytes.
    ASSERT_EQ(b.size(), 124u + 20);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(get_u64(&b[1]), 7u);
    EXPECT_EQ(get_u64(&b[9]), 40u);
    EXPECT_EQ(b[17], 1);
    // An absent root still takes its whole slot: the flag at 50 is 0, yet the next flag stays at
    // 83. Offsets therefore never depend on which roots exist.
    EXPECT_EQ(b[50], 0);
    EXPECT_EQ(b[83], 1);
    EXPECT_EQ(get_u32(&b[116]), 2u);
    EXPECT_EQ(get_u32(&b[120]), 10u);
    auto d = Savepoint::from_bytes(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->user_root, v2.user_root);
    EXPECT_FALSE(d->system_root);
    EXPECT_EQ(d->regions, v2.regions);
    // The length must match exactly, so even one trailing byte is refused.
    b.push_back(0);
    EXPECT_FALSE(Savepoint::from_bytes(b));

    Savepoint v3;
    v3.version = 3;
    v3.id = 1;
    auto b3 = v3.to_bytes();
    // Version 3 keeps one root slot and no region data: 17 + 33 = 50.
    ASSERT_EQ(b3.size(), 50u);
    EXPECT_TRUE(Savepoint::from_bytes(b3));
    b3.push_back(0);
    EXPECT_FALSE(Savepoint::from_bytes(b3));

    // A fixed seed makes the sequence the same on every run, so a failing input can be reproduced.
    std::mt19937 rng(4);
    auto seed = v2.to_bytes();
    for (int i = 0; i < 3000; ++i) {
        auto x = seed;
        for (int m = 0; m < 3; ++m) x[rng() % x.size()] = static_cast<std::uint8_t>(rng());
        // The new length lies between 0 and the full 144 bytes, so this step only cuts, and covers
        // both an empty input and an uncut one.
        x.resize(rng() % (x.size() + 1));
        auto r = Savepoint::from_bytes(x);
        if (r) {
            // Damage may still leave a readable record. What must hold is that a corrupted length
            // field cannot yield a region longer than the input it came from.
            for (auto& blob : r->regions) ASSERT_LE(blob.size(), x.size());
        } else {
            EXPECT_EQ(r.error().kind(), StoreError::Kind::Corrupted);
        }
    }
}

namespace {
// Writes the savepoint tables into a fresh file through the page store and commits them.
void write_fixture(const std::shared_ptr<test::MemFile>& mem, const std::vector<std::uint8_t>& record,
                   std::uint64_t next_id) {
    auto store = test::open_store(mem);
    // A failed ASSERT leaves only this helper; the calling test carries on and opens whatever the
    // file then holds.
    ASSERT_TRUE(store);
    std::vector<PageAddress> freed;
    PageTracker off = PageTracker::off();
    TableTree sys(*store, std::nullopt, freed, off);

    // The kind used to build the tree must agree with the widths in the definition below: 8-byte
    // keys in numeric order and values of variable length.
    TreeKind list_kind{8, std::nullopt, KeyOrder::U64};
    std::optional<RootRecord> list_root;
    MutatorCtx ctx{*store, list_kind, freed, off, true};
    ByteVec key(8);
    // The key is fixed at 7, so a record is consistent only if its own id is 7 too.
    // DamagedRecordFailsTheOpen uses this by storing id 8.
    put_u64(key.data(), 7);
    ASSERT_TRUE(tree_insert(ctx, list_root, key, record));
    list_root = *finalize_root(*store, list_kind, list_root);
    TableDefinition list_def;
    list_def.key_type = TypeName{0, "vost::SavepointId"};
    list_def.value_type = TypeName{0, "vost::SerializedSavepoint"};
    list_def.fixed_key_width = 8;
    list_def.root = list_root;
    ASSERT_TRUE(sys.insert_definition("persistent_savepoints", list_def));

    // This table holds a single value, so its key has width 0 and the one entry sits under the
    // empty key.
    TreeKind next_kind{0, 8, KeyOrder::Bytes};
    std::optional<RootRecord> next_root;
    MutatorCtx nctx{*store, next_kind, freed, off, true};
    ByteVec value(8);
    put_u64(value.data(), next_id);
    ASSERT_TRUE(tree_insert(nctx, next_root, ByteVec{}, value));
    next_root = *finalize_root(*store, next_kind, next_root);
    TableDefinition next_def;
    next_def.key_type = TypeName{0, "()"};
    next_def.value_type = TypeName{0, "vost::SavepointId"};
    next_def.fixed_key_width = 0;
    next_def.fixed_value_width = 8;
    next_def.root = next_root;
    ASSERT_TRUE(sys.insert_definition("next_savepoint_id", next_def));

    // Both definitions have to be in the catalogue before it is finalized, because the commit
    // below receives just this root.
    auto sys_root = sys.finalize_root();
    ASSERT_TRUE(sys_root);
    // Only the system root is set; user data stays empty. The transaction number is 1, the one the
    // restore test gives its savepoint.
    ASSERT_TRUE(store->commit(std::nullopt, *sys_root, std::nullopt, 1, false, true));
    // The commit is not handed the freed list, so this confirms that building the tables put no
    // page on it.
    ASSERT_TRUE(freed.empty());
}
}  // namespace

TEST(SavepointRestore, OpenRegistersPersistentSavepoints) {
    auto mem = std::make_shared<test::MemFile>();
    Savepoint sp;
    sp.id = 7;
    sp.transaction_id = 1;
    // The next id is 9 although the savepoint is 7, which separates a counter read from the file
    // from one computed as 7 + 1 = 8.
    write_fixture(mem, sp.to_bytes(), 9);
    {
        // The scope closes the database, so the second open below works from the file and not from
        // a live tracker.
        auto db = DbHandle::open(test::mem_backend(mem));
        ASSERT_TRUE(db) << db.error().message();
        auto& t = (*db)->tracker();
        EXPECT_TRUE(t.any_savepoint_exists());
        EXPECT_EQ(t.oldest_savepoint(), 1u);
        EXPECT_EQ(t.read_refs(1), 1u);  // the savepoint pins its transaction
        EXPECT_EQ(t.allocate_savepoint_id(), 9u);
    }
    // The savepoint tables survive the close and the next open restores them again.
    auto db = DbHandle::open(test::mem_backend(mem));
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ((*db)->tracker().oldest_savepoint(), 1u);
}

TEST(SavepointRestore, DamagedRecordFailsTheOpen) {
    auto mem = std::make_shared<test::MemFile>();
    Savepoint sp;
    sp.id = 8;  // stored under key 7
    write_fixture(mem, sp.to_bytes(), 9);
    auto db = DbHandle::open(test::mem_backend(mem));
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "DB corrupted: savepoint record is stored under another id");

    auto mem2 = std::make_shared<test::MemFile>();
    auto bad = Savepoint{}.to_bytes();
    // A default record is version 2, whose root slots alone reach byte 116. Cutting at 60 ends it
    // inside the second slot, which spans bytes 50 to 82.
    bad.resize(60);
    write_fixture(mem2, bad, 9);
    auto db2 = DbHandle::open(test::mem_backend(mem2));
    ASSERT_FALSE(db2);
    EXPECT_EQ(db2.error().message(), "DB corrupted: savepoint record is truncated");
}

}  // namespace vost

namespace vost {

namespace {
// Commits a system catalogue holding one table with the given entries, written by our encoder.
void write_system_table(const std::shared_ptr<test::MemFile>& mem, const std::string& name, TableDefinition def,
                        TreeKind kind, const std::vector<std::pair<ByteVec, ByteVec>>& entries, bool recovery) {
    auto store = test::open_store(mem);
    ASSERT_TRUE(store);
    std::vector<PageAddress> freed;
    PageTracker off = PageTracker::off();
    TableTree sys(*store, std::nullopt, freed, off);
    std::optional<RootRecord> root;
    MutatorCtx ctx{*store, kind, freed, off, true};
    for (auto& [k, v] : entries) ASSERT_TRUE(tree_insert(ctx, root, k, v));
    // The definition was passed by value, so filling in its root leaves the caller's copy alone.
    def.root = *finalize_root(*store, kind, root);
    ASSERT_TRUE(sys.insert_definition(name, def));
    auto sys_root = sys.finalize_root();
    ASSERT_TRUE(sys_root);
    // The flag is set ahead of the commit, so the header state already carries it when the commit
    // runs.
    store->with_state([&](DbHeader& h, RegionAllocators&) {
        h.recovery_required = recovery;
        return 0;
    });
    ASSERT_TRUE(store->commit(std::nullopt, *sys_root, std::nullopt, 1, false, true));
    if (recovery) store->set_needs_recovery();  // the process "dies": close writes nothing
}
}  // namespace

TEST(OpenChecks, BrokenFilesFailWithCorruptionNeverAnAbort) {
    // A saved allocator state that names the last commit but lacks its region tracker.
    {
        auto mem = std::make_shared<test::MemFile>();
        // The stored id 1 equals the transaction number that write_system_table commits with. A
        // different id would not name the last commit, and the missing tracker might never be
        // looked for.
        ByteVec id(8);
        put_u64(id.data(), 1);
        write_system_table(mem, "allocator_state", allocator_state_definition(), allocator_state_kind(),
                           {{allocator_state_key(2, 0), id}}, true);
        auto db = DbHandle::open(test::mem_backend(mem));
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message(), "DB corrupted: saved allocator state has no region tracker");
    }
    // A format-2 file whose page lists are not empty.
    {
        auto mem = std::make_shared<test::MemFile>();
        TableDefinition def;
        def.key_type = TypeName{0, "vost::TransactionIdWithPagination"};
        def.fixed_key_width = 16;
        def.value_type = TypeName{0, "vost::PageList"};
        // One entry is enough to trigger the refusal, since the open objects to the table having
        // content at all.
        ByteVec key(16, 0), list(2, 0);
        write_system_table(mem, "data_pages_unreachable", def, TreeKind::page_list(), {{key, list}}, false);
        auto db = DbHandle::open(test::mem_backend(mem));
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message(), "DB corrupted: page list table data_pages_unreachable is not empty");
    }
    // A region header of an unknown version.
    {
        auto mem = std::make_shared<test::MemFile>();
        {
            // Opening and closing once produces a well-formed file, so the byte changed next is
            // the only defect.
            auto db = DbHandle::open(test::mem_backend(mem));
            ASSERT_TRUE(db);
        }
        // The error text repeats the 7 written here, which shows that this byte is the region
        // header's version.
        mem->bytes[4096] = 7;
        auto db = DbHandle::open(test::mem_backend(mem));
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error().message(), "DB corrupted: region header has unknown version 7");
    }
}

}  // namespace vost
