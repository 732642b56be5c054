// Multimap tables met in a file: their definitions refuse a plain open, and repair verifies and
// marks the pages of every value subtree. Fixtures are written by our own encoder.
#include <gtest/gtest.h>

#include <set>

#include <vost/vost.h>

#include "db.h"
#include "multimap_table.h"
#include "transactions.h"
#include "support/store_fixture.h"
#include "tree_store/table_tree.h"

namespace vost {

namespace {

// Copies the characters alone, so keys and values carry no terminating zero.
ByteVec bv(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Builds a finalized but uncommitted multimap in memory. The freed list and the tracker are
// members because the mutator contexts and the catalogue tree are handed them while pages are
// being made.
struct Fixture {
    std::shared_ptr<test::MemFile> mem = std::make_shared<test::MemFile>();
    std::unique_ptr<PageStore> store = test::open_store(mem, 512);
    std::vector<PageAddress> freed;
    PageTracker off = PageTracker::off();
    TableDefinition def;
    std::optional<RootRecord> subtree;

    // A multimap "m": key "a" holds an inline set, key "b" a subtree of 60 values.
    explicit Fixture(std::uint8_t b_tag = MULTIMAP_SUBTREE) {
        def.kind = TableKind::Multimap;
        def.key_type = TypeName::str();
        def.value_type = TypeName::bytes();
        TreeKind sub = multimap_subtree_kind(def), outer = multimap_outer_kind(def);
        // The inner tree has its own kind: each set member is a key there, stored with an empty
        // value.
        MutatorCtx sctx{*store, sub, freed, off, true};
        // Sixty keys of 8 bytes make 480 bytes before any leaf bookkeeping, in a store with
        // 512-byte pages, so the subtree needs a branch. SubtreesAreVerifiedAndWalked relies on
        // this when it picks a page other than the root.
        for (int i = 0; i < 60; ++i) {
            char v[16];
            std::snprintf(v, sizeof v, "value%03d", i);
            EXPECT_TRUE(tree_insert(sctx, subtree, bv(v), ByteVec{}));
        }
        // Finalize before serialising: ref receives a snapshot of the record, and a later change
        // to subtree would not reach the bytes stored under "b".
        subtree = *finalize_root(*store, sub, subtree);
        // A subtree value is one tag byte followed by the encoded root record. Passing another
        // b_tag spoils only the first byte and leaves the record intact.
        ByteVec ref(1 + RootRecord::SIZE);
        ref[0] = b_tag;
        subtree->to_bytes(std::span<std::uint8_t, RootRecord::SIZE>(ref.data() + 1, RootRecord::SIZE));
        std::optional<RootRecord> root;
        MutatorCtx octx{*store, outer, freed, off, true};
        // An inline set keeps its content right behind the tag, with no page of its own.
        EXPECT_TRUE(tree_insert(octx, root, bv("a"), ByteVec{MULTIMAP_INLINE, 'x', 'y'}));
        EXPECT_TRUE(tree_insert(octx, root, bv("b"), ref));
        def.root = *finalize_root(*store, outer, root);
    }
    // Stores def as it stands, so the constructor must already have put the finalized root in it.
    // The result is a catalogue root that can be verified directly or passed to commit.
    std::optional<RootRecord> catalogue() {
        TableTree user(*store, std::nullopt, freed, off);
        EXPECT_TRUE(user.insert_definition("m", def));
        return *user.finalize_root();
    }
    // Walks a single tree of the given kind. It does not follow subtree references held in values,
    // so a whole multimap needs one call for the outer tree and one for each subtree.
    std::set<PageAddress> pages_of(const TreeKind& kind, PageAddress root) {
        std::set<PageAddress> out;
        EXPECT_TRUE(visit_pages(*store, kind, root, [&](PageAddress p) -> Result<void> {
            out.insert(p);
            return {};
        }));
        return out;
    }
};

}  // namespace

TEST(MultimapTable, StoredDefinitionRefusesAPlainOpen) {
    TableDefinition def;
    def.kind = TableKind::Multimap;
    def.key_type = TypeName::str();
    def.value_type = TypeName::bytes();
    // Key and value types agree with the stored ones, so the table kind is the only mismatch left
    // to report.
    auto e = def.check("memory", TableKind::Normal, TypeName::str(), TypeName::bytes(), std::nullopt, std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), TableError::Kind::IsMultimap);
    EXPECT_EQ(e->message(), "memory is a multimap table");
    // The kind must survive encoding, or a reopened multimap would pass for a normal table.
    auto back = TableDefinition::from_bytes(def.to_bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, TableKind::Multimap);
}

TEST(MultimapTable, SubtreesAreVerifiedAndWalked) {
    Fixture f;
    ASSERT_TRUE(f.store);
    auto cat = f.catalogue();
    auto ok = verify_all_tables(*f.store, cat);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(*ok);

    // The expected set is put together from two plain walks, so the multimap walk is checked
    // against something other than itself. Equality catches both a missed page and a stray one.
    std::set<PageAddress> want = f.pages_of(multimap_outer_kind(f.def), f.def.root->root);
    auto sub = f.pages_of(multimap_subtree_kind(f.def), f.subtree->root);
    ASSERT_GT(sub.size(), 1u);  // a branch and its leaves
    want.insert(sub.begin(), sub.end());
    std::set<PageAddress> seen;
    ASSERT_TRUE(visit_multimap_pages(*f.store, f.def, [&](PageAddress p) -> Result<void> {
        seen.insert(p);
        return {};
    }));
    EXPECT_EQ(seen, want);

    // Damage to a subtree leaf, which the outer tree's checksums do not cover.
    PageAddress leaf = *sub.rbegin() == f.subtree->root ? *sub.begin() : *sub.rbegin();
    {
        // The page is changed through the file layer, so no root record or checksum is updated to
        // match.
        auto wp = f.store->file().write(f.store->page_offset(leaf), f.store->page_len(leaf), false);
        ASSERT_TRUE(wp);
        // Flipping one bit is enough. The block then destroys the write handle before verification
        // starts.
        wp->mem()[4] ^= 0x01;
    }
    // Damage is an answer here, not a failure: the call succeeds and carries false. An error would
    // mean that the check itself could not run.
    ok = verify_all_tables(*f.store, cat);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_FALSE(*ok);
}

TEST(MultimapTable, UnknownValueTagIsCorruption) {
    // The tag 7 goes into the value of "b", while the outer tree is finalized over it as usual.
    // Its checksums therefore match, and only decoding the value can reveal the problem.
    Fixture f(7);
    ASSERT_TRUE(f.store);
    // Two short entries fit in one page, so the outer root is itself a leaf and can be opened as
    // one.
    auto page = f.store->read_page(f.def.root->root, false);
    ASSERT_TRUE(page);
    auto leaf = LeafPage::open(*page, multimap_outer_kind(f.def));
    ASSERT_TRUE(leaf);
    auto roots = multimap_subtree_roots(*leaf, f.def.root->root);
    ASSERT_FALSE(roots);
    EXPECT_NE(roots.error().message().find("Unknown value tag 7"), std::string::npos);
    // The same bad tag surfaces differently by caller: reading the subtree roots returns an error,
    // while verification turns it into a plain false.
    auto ok = verify_multimap(*f.store, f.def);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(*ok);
}

// Repair after an unclean end rebuilds the allocator from every reachable page: the subtree's
// pages must be among them, or later commits would reuse and overwrite them.
TEST(MultimapTable, RepairKeepsSubtreePagesAllocated) {
    Fixture f;
    ASSERT_TRUE(f.store);
    auto cat = f.catalogue();
    ASSERT_TRUE(f.store->commit(cat, std::nullopt, std::nullopt, 1, false, true));
    // Closing the store first makes the bytes final, so the header edited below is not written
    // over by the close.
    f.store.reset();
    // Killed while open: the header still asks for recovery.
    auto h = DbHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(f.mem->bytes.data(), DB_HEADER_SIZE));
    ASSERT_TRUE(h);
    // The header is decoded, changed and encoded again rather than patched in place, so the
    // encoder produces bytes consistent with the new flag.
    h->first.recovery_required = true;
    auto raw = h->first.to_bytes(true);
    std::copy(raw.begin(), raw.end(), f.mem->bytes.begin());
    {
        OpenSettings o;
        o.page_size = 512;
        int repairs = 0;
        o.repair_callback = [&](RepairSession&) { ++repairs; };
        auto db = DbHandle::open(test::mem_backend(f.mem), o);
        ASSERT_TRUE(db) << db.error().message();
        // Without this check the test could pass on an ordinary open that never rebuilt the
        // allocator.
        EXPECT_GT(repairs, 0);
        auto tx = (*db)->begin_write();
        ASSERT_TRUE(tx);
        {
            // The refused open must leave the transaction usable, since the next table is opened
            // in it.
            auto m = (*tx)->open_table("m");
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().message(), "m is a multimap table");
            auto t = (*tx)->open_table("t");
            ASSERT_TRUE(t);
            // The keys and values come to 2290 + 8000 = 10290 bytes, more than twenty 512-byte
            // pages' worth. Had repair left the subtree's pages free, these allocations could land
            // on them and the final verification would fail.
            for (int i = 0; i < 400; ++i)
                ASSERT_TRUE(t->insert(as_bytes("key" + std::to_string(i)), as_bytes(std::string(20, 'z'))));
        }
        ASSERT_TRUE((*tx)->commit());
    }
    // The database and its transaction are gone by now, so the file is read afresh from its bytes.
    auto store = test::open_store(f.mem, 512);
    ASSERT_TRUE(store);
    auto ok = verify_all_tables(*store, store->get_data_root());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(*ok);
}

}  // namespace vost
