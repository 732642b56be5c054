// Copy-on-write insert at the bounds of the page format: a leaf's 16-bit entry count.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/store_fixture.h"
#include "tree_store/btree_iters.h"
#include "tree_store/btree_mutator.h"

namespace vost {

namespace {

ByteVec key(std::size_t i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06zu", i);
    return ByteVec(buf, buf + 6);
}

}  // namespace

// A leaf holding as many entries as its count field allows takes one more by splitting, whether
// the insert would have edited it in place (an append, or any insert into a one-page leaf) or
// rebuilt it; the tree then holds every entry once, in order.
TEST(TreeInsert, LeafAtItsEntryBoundSplits) {
    struct Case {
        const char* what;
        std::uint32_t page_size;
        std::uint32_t capacity;
        bool append;  // else the new key goes between two stored ones
    };
    const Case cases[] = {
        {"multi-page leaf, append", 4096, 1u << 20, true},
        {"multi-page leaf, middle", 4096, 1u << 20, false},
        {"one large page, append", 1u << 20, 1u << 10, true},
        {"one large page, middle", 1u << 20, 1u << 10, false},
    };
    const TreeKind kind = TreeKind::str_bytes();
    const ByteVec one{'v'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto mem = std::make_shared<test::MemFile>();
        auto store = test::open_store(mem, c.page_size, c.capacity);
        ASSERT_TRUE(store);
        PageTracker tracker = PageTracker::off();
        std::vector<PageAddress> freed;
        // Even keys only, so that an odd one sorts between two of them.
        std::vector<ByteVec> keys;
        for (std::size_t i = 0; i < MAX_LEAF_PAIRS; ++i) keys.push_back(key(2 * i));
        std::optional<RootRecord> root;
        {
            LeafBuilder b(kind);
            for (auto& k : keys) b.push(k, one);
            auto page = b.build(*store, tracker);
            ASSERT_TRUE(page);
            root = RootRecord{page->address, PENDING_CHECKSUM, MAX_LEAF_PAIRS};
        }
        ASSERT_TRUE(store->uncommitted(root->root));  // the in-place path is open to it

        ByteVec extra = c.append ? key(2 * MAX_LEAF_PAIRS) : key(2 * 1000 + 1);
        MutatorCtx ctx{*store, kind, freed, tracker, true};
        auto r = tree_insert(ctx, root, extra, ByteVec{'n', 'e', 'w'});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(r->old_value);
        EXPECT_EQ(root->length, MAX_LEAF_PAIRS + 1);

        auto root_page = store->read_page(root->root, false);
        ASSERT_TRUE(root_page);
        EXPECT_EQ(root_page->mem()[0], BRANCH) << "the full leaf was not split";
        auto it = RangeIter::open(*store, kind, root, std::nullopt, std::nullopt, false);
        ASSERT_TRUE(it);
        std::size_t n = 0, stored = 0;
        bool seen_extra = false;
        while (true) {
            auto e = it->next();
            ASSERT_TRUE(e) << e.error().message();
            if (!*e) break;
            ByteVec k((*e)->key().begin(), (*e)->key().end());
            if (k == extra) {
                seen_extra = true;
                EXPECT_EQ(ByteVec((*e)->value().begin(), (*e)->value().end()), (ByteVec{'n', 'e', 'w'}));
            } else {
                ASSERT_LT(stored, keys.size());
                ASSERT_EQ(k, keys[stored]) << "entry " << n;
                ++stored;
            }
            ++n;
        }
        EXPECT_TRUE(seen_extra);
        EXPECT_EQ(n, MAX_LEAF_PAIRS + 1);
    }
}

// The builders' split tests know the count bound too, so a caller that follows them never asks
// for a page with more entries or keys than its count field holds.
TEST(TreeBuilders, SplitAtTheCountBoundEvenWhenTheBytesFit) {
    const TreeKind kind = TreeKind::str_bytes();
    auto mem = std::make_shared<test::MemFile>();
    const std::uint32_t page_size = 4u << 20;
    auto store = test::open_store(mem, page_size, 1u << 8);
    ASSERT_TRUE(store);
    PageTracker tracker = PageTracker::off();
    std::vector<ByteVec> keys;
    for (std::size_t i = 0; i <= MAX_LEAF_PAIRS; ++i) keys.push_back(key(i));

    LeafBuilder leaves(kind);
    for (auto& k : keys) leaves.push(k, {});
    ASSERT_LT(leaves.size(), page_size);
    ASSERT_TRUE(leaves.should_split(page_size));
    auto split = leaves.build_split(*store, tracker);
    ASSERT_TRUE(split);
    EXPECT_EQ(std::size_t{get_u16(split->left.page.mem().data() + 2)} + get_u16(split->right.page.mem().data() + 2),
              keys.size());

    BranchBuilder branches(kind);
    branches.push_child({PageAddress{0, 1, 0}, PENDING_CHECKSUM});
    for (auto& k : keys) {
        branches.push_key(k);
        branches.push_child({PageAddress{0, 1, 0}, PENDING_CHECKSUM});
    }
    ASSERT_LT(branches.size(), page_size);
    ASSERT_TRUE(branches.should_split(page_size));
    auto bsplit = branches.build_split(*store, tracker);
    ASSERT_TRUE(bsplit);
    EXPECT_EQ(std::size_t{get_u16(bsplit->left.page.mem().data() + 2)} + get_u16(bsplit->right.page.mem().data() + 2) +
                  1,
              keys.size());
}

}  // namespace vost

namespace vost {

// A child split into two inside a branch edited where it lies leaves the bytes a builder writes
// for the same children and keys, at the first, a middle and the last slot, for variable and fixed
// key widths.
TEST(BranchEditor, InPlaceInsertMatchesABuilder) {
    auto mem = std::make_shared<test::MemFile>();
    auto store = test::open_store(mem, 4096, 1u << 8);
    ASSERT_TRUE(store);
    PageTracker tracker = PageTracker::off();
    const TreeKind kinds[] = {TreeKind::str_bytes(), TreeKind::page_list()};
    for (const TreeKind& kind : kinds) {
        auto make_key = [&](std::size_t i) {
            if (!kind.key_width) return key(i);
            ByteVec k(16, 0);
            put_u64(k.data(), i);
            return k;
        };
        auto child = [](std::uint64_t i) { return ChildRef{PageAddress{0, static_cast<std::uint32_t>(i), 0}, {i, i}}; };
        std::vector<ByteVec> keys;
        std::vector<ChildRef> children{child(0)};
        for (std::size_t i = 1; i <= 5; ++i) {
            keys.push_back(make_key(10 * i));
            children.push_back(child(i));
        }
        std::uint64_t next = 100;
        for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{6}, std::size_t{2}}) {
            SCOPED_TRACE(at);
            auto build = [&] {
                BranchBuilder b(kind);
                for (std::size_t j = 0; j < children.size(); ++j) {
                    b.push_child(children[j]);
                    if (j < keys.size()) b.push_key(keys[j]);
                }
                return b.build(*store, tracker);
            };
            auto page = build();
            ASSERT_TRUE(page);
            // Child `at` splits: it becomes `left`, then the new key, then `right`.
            const ChildRef left = child(next++), right = child(next++);
            const ByteVec sep = make_key(at == 0 ? 5 : 10 * at + 5);
            std::vector<std::uint8_t> edited(page->page.mem().begin(), page->page.mem().end());
            branch_insert_in_place(edited, kind, at, left, sep, right);
            children[at] = left;
            children.insert(children.begin() + static_cast<std::ptrdiff_t>(at) + 1, right);
            keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), sep);
            auto expect = build();
            ASSERT_TRUE(expect);
            auto br = BranchPage::open(expect->page.mem(), kind, {});
            ASSERT_TRUE(br);
            const auto used = static_cast<std::ptrdiff_t>(br->total_length());
            EXPECT_TRUE(std::equal(edited.begin(), edited.begin() + used, expect->page.mem().begin()));
        }
    }
}

}  // namespace vost
