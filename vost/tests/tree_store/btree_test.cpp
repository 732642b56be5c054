// Page layouts, key orders, builders and page-view fuzzing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "tree_store/btree_base.h"
#include "support/mem_backend.h"
#include "tree_store/table_tree_base.h"

namespace vost {

namespace {
// Returns a view, not a copy. String literals outlive it, but a temporary string would not. The
// closing NUL is not part of the view.
Bytes b(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
ByteVec u64_key(std::uint64_t v) {
    ByteVec k(8);
    put_u64(k.data(), v);
    return k;
}
}  // namespace

TEST(PageFormat, LeafOfStrKeysAndByteValues) {
    TreeKind kind = TreeKind::str_bytes();
    std::vector<std::pair<Bytes, Bytes>> pairs = {{b("a"), b("xy")}, {b("bc"), b("z")}};
    std::vector<std::uint8_t> page(64, 0xEE);
    // The buffer is filled with 0xEE so that any byte the writer leaves untouched shows up in the
    // comparison; byte 1 is cleared here because the expected page has 0 there.
    page[1] = 0;
    write_leaf(page, kind, pairs);
    // Type 1, a zero byte and a 16-bit count of 2, then two key ends and two value ends, counted
    // from the page start. Data begins at 4 + 2 * 4 + 2 * 4 = 20, so "a" ends at 21, "bc" at 23,
    // "xy" at 25 and "z" at 26.
    std::vector<std::uint8_t> expect = {0x01, 0x00, 0x02, 0x00, 21, 0, 0, 0,   23,  0,   0,   0,   25,
                                        0,    0,    0,    26,   0,  0, 0, 'a', 'b', 'c', 'x', 'y', 'z'};
    EXPECT_EQ(std::vector<std::uint8_t>(page.begin(), page.begin() + 26), expect);
    auto leaf = LeafPage::open(page, kind, {});
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->total_length(), 26u);
    // Key and value bytes of the second pair alone, without offsets: 2 + 1 = 3.
    EXPECT_EQ(leaf->length_of_pairs(1, 2), 3u);
    EXPECT_EQ(leaf->position(b("bc")), (std::pair<std::size_t, bool>{1, true}));
    // On a miss the position is where the key would be inserted: "b" sorts after "a" and before
    // "bc", so 1.
    EXPECT_EQ(leaf->position(b("b")), (std::pair<std::size_t, bool>{1, false}));
    EXPECT_EQ(leaf->position(b("")), (std::pair<std::size_t, bool>{0, false}));
    // Fixed widths store no offsets: 4 + 16n bytes.
    TreeKind fixed{8, 8, KeyOrder::U64};
    auto k1 = u64_key(1), k2 = u64_key(256);
    std::vector<std::pair<Bytes, Bytes>> fp = {{k1, k2}, {k2, k1}};
    // Exactly 4 + 2 * 16 = 36 bytes, so the page has no slack past the last pair.
    std::vector<std::uint8_t> fpage(36);
    write_leaf(fpage, fixed, fp);
    EXPECT_EQ(LeafPage::open(fpage, fixed, {})->total_length(), 36u);
}

TEST(PageFormat, BranchBytesAndRouting) {
    // One separator "a": 61 bytes, children at 40 and 48, key end 61 at 56, key byte at 60.
    std::vector<std::uint8_t> page(61, 0);
    page[0] = 2;
    // The count goes in before the children because it decides where they lie: addresses follow
    // count + 1 checksums of 16 bytes, here 8 + 2 * 16 = 40.
    put_u16(page.data() + 2, 1);
    branch_write_child(page, 0, {{0, 3, 0}, {7, 0}});
    branch_write_child(page, 1, {{0, 4, 0}, {8, 0}});
    put_u32(page.data() + 56, 61);
    page[60] = 'a';
    TreeKind kind = TreeKind::str_bytes();
    auto br = BranchPage::open(page, kind, {});
    ASSERT_TRUE(br);
    EXPECT_EQ(br->total_length(), 61u);
    EXPECT_EQ(get_u64(page.data() + 40), (PageAddress{0, 3, 0}).to_le());
    EXPECT_EQ(br->find_key(b("a")), 0u);  // equal goes left
    EXPECT_EQ(br->find_key(b("")), 0u);
    EXPECT_EQ(br->find_key(b("ab")), 1u);  // greater than every separator
    EXPECT_EQ(br->child_checksum(1), (Checksum{8, 0}));
}

TEST(KeyOrders, StrU64PairAndAllocatorKeys) {
    TreeKind str = TreeKind::str_bytes();
    EXPECT_LT(str.compare(b(""), b("a")), 0);
    EXPECT_LT(str.compare(b("a"), b("ab")), 0);
    EXPECT_LT(str.compare(b("ab"), b("b")), 0);
    EXPECT_GT(str.compare(b("\xff"), b("a")), 0);  // unsigned bytes
    TreeKind u64{8, std::nullopt, KeyOrder::U64};
    // In little-endian bytes 256 starts with 0 and 1 starts with 1, so a plain byte comparison
    // would order these two the wrong way round.
    EXPECT_LT(u64.compare(u64_key(1), u64_key(256)), 0);
    TreeKind pair = TreeKind::page_list();
    ByteVec a(16, 0), c(16, 0);
    put_u64(a.data(), 1);
    put_u64(a.data() + 8, 9);
    put_u64(c.data(), 2);
    // The first word decides: (1, 9) sorts before (2, 0) although its second word is larger.
    EXPECT_LT(pair.compare(a, c), 0);
    TreeKind alloc{5, std::nullopt, KeyOrder::AllocatorState};
    std::uint8_t t0_10[5] = {0, 10, 0, 0, 0}, t0_2[5] = {0, 2, 0, 0, 0}, t1[5] = {1, 0, 0, 0, 0},
                 t1x[5] = {1, 9, 9, 9, 9};
    EXPECT_LT(alloc.compare(t0_2, t0_10), 0);
    EXPECT_LT(alloc.compare(t0_10, t1), 0);
    // For a key whose first byte is 1 the other four bytes do not count, while for first byte 0
    // they order as a number, 2 before 10.
    EXPECT_EQ(alloc.compare(t1, t1x), 0);
}

// Byte keys order as unsigned bytes, then by length, whatever the length and wherever the first
// difference lies (inside or after the first eight-byte words).
TEST(KeyOrders, ByteKeysAgreeWithLexicographicOrder) {
    const TreeKind str = TreeKind::str_bytes();
    std::mt19937_64 rng(11);
    for (int round = 0; round < 20000; ++round) {
        // Lengths 0 to 20 cover keys shorter than one eight-byte word, longer than one and longer
        // than two.
        ByteVec x(rng() % 21), y;
        // Few distinct values make long equal runs likely, and 0xff catches a comparison of signed
        // bytes.
        for (auto& c : x) c = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0xff : rng() % 4);
        // `y` starts as a prefix of `x`, gains up to three bytes, and half the time has one byte
        // changed. The xor value is never zero, so that change is real. This yields equal keys,
        // prefixes and late differences, which independent random keys would rarely give.
        y = ByteVec(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(rng() % (x.size() + 1)));
        for (std::size_t extra = rng() % 4; extra > 0; --extra) y.push_back(static_cast<std::uint8_t>(rng() % 4));
        if (!y.empty() && rng() % 2) y[rng() % y.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        // The result is compared for equality, so `compare` must return exactly -1, 0 or 1 here,
        // not just the right sign.
        const int want = std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end())   ? -1
                         : std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end()) ? 1
                                                                                                : 0;
        ASSERT_EQ(str.compare(x, y), want) << round;
        ASSERT_EQ(str.compare(y, x), -want) << round;
    }
}

TEST(TableDefinitionFormat, MemoryTableRecordIs75Bytes) {
    TableDefinition d;
    d.key_type = TypeName::str();
    d.value_type = TypeName::bytes();
    d.root = RootRecord{{0, 5, 1}, {0xAA, 0xBB}, 12};
    auto bytes = d.to_bytes();
    ASSERT_EQ(bytes.size(), 75u);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(get_u64(&bytes[1]), 12u);
    EXPECT_EQ(bytes[9], 1);
    EXPECT_EQ(get_u64(&bytes[10]), (PageAddress{0, 5, 1}).to_le());
    EXPECT_EQ(get_u64(&bytes[18]), 0xAAu);
    EXPECT_EQ(get_u64(&bytes[26]), 0xBBu);
    EXPECT_EQ(get_u64(&bytes[34]), 12u);
    EXPECT_EQ(bytes[42] | bytes[47], 0);
    EXPECT_EQ(get_u32(&bytes[52]), 1u);
    // Length of the key type name: 5 bytes from offset 64. The value type name takes the remaining
    // 6, and 64 + 5 + 6 = 75.
    EXPECT_EQ(get_u32(&bytes[60]), 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 64, bytes.end()),
              (std::vector<std::uint8_t>{1, '&', 's', 't', 'r', 1, '&', '[', 'u', '8', ']'}));
    auto back = TableDefinition::from_bytes(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root, d.root);
    EXPECT_EQ(back->key_type, d.key_type);
    // `check` returns an error when the stored types differ from those asked for, so a value here
    // is the expected outcome. Its message names the stored types, not the requested ones.
    auto e = back->check("m", TableKind::Normal, TypeName::bytes(), TypeName::bytes(), std::nullopt, std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "m is of type Table<&str, &[u8]>");
    // A name of 200 bytes from offset 64 would end at 264 in a 75-byte record, so decoding has to
    // refuse it.
    bytes[60] = 200;  // K past the end
    EXPECT_FALSE(TableDefinition::from_bytes(bytes));
}

TEST(PageViews, CorruptionIsNamed) {
    TreeKind kind = TreeKind::str_bytes();
    std::vector<std::uint8_t> page(64, 0);
    page[0] = 1;
    auto e = LeafPage::open(page, kind, PageAddress{0, 17, 2});
    ASSERT_FALSE(e);
    // An address prints as region, index and order: {0, 17, 2} becomes r0.17/2.
    EXPECT_EQ(e.error().message(), "DB corrupted: Leaf page r0.17/2 corrupted. Number of pairs is zero");
    put_u16(page.data() + 2, 1);
    // The count is now valid, so the refusal comes from the first key end, 9999 in a 64-byte page.
    put_u32(page.data() + 4, 9999);
    EXPECT_NE(LeafPage::open(page, kind, PageAddress{0, 1, 0}).error().message().find("Leaf page r0.1/0 corrupted"),
              std::string::npos);
    page[0] = 2;
    // Three keys need 8 + 4 * 16 + 4 * 8 + 3 * 4 = 116 bytes before any key data, more than the 64
    // present.
    put_u16(page.data() + 2, 3);
    EXPECT_NE(BranchPage::open(page, kind, PageAddress{0, 2, 0}).error().message().find("Branch page r0.2/0 corrupted"),
              std::string::npos);
}

// A page buffer remembers the layout it was found sound for: another layout or page type is
// checked afresh, and a checkout for writing forgets it, so damage written later is still caught.
TEST(PageViews, RememberedValidationIsPerLayoutAndForgottenOnWrite) {
    constexpr std::uint64_t PS = 512;
    auto mem = std::make_shared<test::MemFile>();
    mem->bytes.assign(PS * 4, 0);
    CachedFile file(test::mem_backend(mem), PS, 1 << 20, 1 << 20);
    TreeKind var = TreeKind::str_bytes(), wide{std::nullopt, 300, KeyOrder::Bytes};
    std::vector<std::pair<Bytes, Bytes>> pairs = {{b("alpha"), b("1")}, {b("beta"), b("22")}};
    {
        // The scope returns the write checkout before the page is read back.
        auto wp = file.write(PS, PS, true);
        ASSERT_TRUE(wp);
        write_leaf(wp->mem(), var, pairs);
    }
    auto read = [&] { return SharedPage(*file.read(PS, PS, false), PageAddress{0, 1, 0}); };
    SharedPage page = read();
    ASSERT_TRUE(LeafPage::open(page, var));
    // Non-zero means a layout has been remembered for this buffer; the fresh read after the second
    // write expects 0.
    EXPECT_NE(page.checked().load(), 0u);
    EXPECT_FALSE(BranchPage::open(page, var));
    // Two 300-byte values cannot fit 64 used bytes: the remembered var layout must not vouch.
    auto r = LeafPage::open(page, wide);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Leaf page r0.1/0 corrupted"), std::string::npos);
    ASSERT_TRUE(LeafPage::open(page, var));
    // Drops the reader's hold on the buffer before the same page is checked out for writing.
    page.reset();
    {
        auto wp = file.write(PS, PS, false);
        ASSERT_TRUE(wp);
        put_u32(wp->mem().data() + 4, 9999);  // key end beyond the page
    }
    SharedPage damaged = read();
    EXPECT_EQ(damaged.checked().load(), 0u);
    EXPECT_FALSE(LeafPage::open(damaged, var));
}

// Random and mutated pages: a view either refuses the page or every accessor stays inside it.
TEST(PageViews, FuzzedPagesNeverReadOutside) {
    std::mt19937 rng(11);
    TreeKind kinds[] = {TreeKind::str_bytes(), TreeKind::page_list(), TreeKind{8, 8, KeyOrder::U64}};
    std::vector<std::pair<Bytes, Bytes>> pairs = {{b("alpha"), b("1")}, {b("beta"), b("22")}, {b("gamma"), b("333")}};
    std::vector<std::uint8_t> good(256, 0);
    write_leaf(good, kinds[0], pairs);
    int opened = 0;
    for (int iter = 0; iter < 5000; ++iter) {
        std::vector<std::uint8_t> page;
        if (iter % 2) {
            page = good;
            // The first 40 bytes hold the 4-byte header, six 4-byte offsets up to 28 and most of
            // the key bytes, so the changes land where the validation looks. The resize then cuts
            // the page anywhere from 0 to 256 bytes.
            for (int m = 0; m < 3; ++m) page[rng() % 40] = static_cast<std::uint8_t>(rng());
            page.resize(rng() % 257);
        } else {
            page.resize(rng() % 128);
            // Two bytes in three are below 8, which keeps counts and offsets small enough for some
            // random pages to open. The type byte is then forced to 1 or 2, leaf or branch.
            for (auto& x : page) x = static_cast<std::uint8_t>(rng() % 3 ? rng() % 8 : rng());
            if (!page.empty()) page[0] = static_cast<std::uint8_t>(1 + rng() % 2);
        }
        // Every page is opened under all three layouts, including ones it was not written for.
        for (auto& kind : kinds) {
            if (auto leaf = LeafPage::open(page, kind, {})) {
                ++opened;
                for (std::size_t i = 0; i < leaf->num_pairs(); ++i) {
                    auto k = leaf->key(i);
                    auto v = leaf->value(i);
                    ASSERT_LE(k.data() + k.size(), page.data() + page.size());
                    ASSERT_LE(v.data() + v.size(), page.data() + page.size());
                }
                (void)leaf->position(b("beta"));
                (void)leaf->length_of_pairs(0, leaf->num_pairs());
            }
            if (auto br = BranchPage::open(page, kind, {})) {
                ++opened;
                // Results are dropped: these calls only have to stay in bounds, and a stray read
                // would show as a crash or a sanitizer report. Children are one more than keys,
                // hence the `<=` below.
                for (std::size_t i = 0; i < br->num_keys(); ++i) (void)br->key(i);
                for (std::size_t i = 0; i <= br->num_keys(); ++i) (void)br->child(i);
                (void)br->find_key(b("beta"));
            }
        }
    }
    // Guards against a view that refuses everything, which would pass the loop without running one
    // accessor.
    EXPECT_GT(opened, 0);
}

}  // namespace vost

namespace vost {

// In-place edits must leave exactly the bytes a builder would write for the new entries.
TEST(LeafEditor, InPlaceEditsMatchAFreshBuild) {
    std::mt19937 rng(3);
    TreeKind kinds[] = {TreeKind::str_bytes(), TreeKind::page_list(), TreeKind{8, 8, KeyOrder::U64},
                        TreeKind{std::nullopt, 4, KeyOrder::Bytes}};
    for (auto& kind : kinds) {
        // Keys are distinct for distinct `i`. Text keys do not sort by number ("key10" comes
        // before "key9"), so inserts land at varied positions.
        auto make_key = [&](std::uint64_t i) {
            if (kind.key_width == 16u) {
                ByteVec k(16, 0);
                put_u64(k.data(), i);
                return k;
            }
            if (kind.key_width == 8u) {
                ByteVec k(8);
                put_u64(k.data(), i);
                return k;
            }
            std::string s = "key" + std::to_string(i);
            return ByteVec(s.begin(), s.end());
        };
        auto make_value = [&] {
            ByteVec v(kind.value_width ? *kind.value_width : rng() % 40, 0);
            for (auto& x : v) x = static_cast<std::uint8_t>(rng());
            return v;
        };
        // Ordered by the layout's own comparison, so walking the map gives the entries in the
        // order the leaf must hold them.
        std::map<ByteVec, ByteVec, std::function<bool(const ByteVec&, const ByteVec&)>> model(
            [&](const ByteVec& a, const ByteVec& b) { return kind.compare(a, b) < 0; });
        // A leaf with no pairs is refused on opening, so the model starts with one entry and the
        // removal branch below never takes the last.
        model[make_key(60)] = make_value();
        // Large enough for every key at once: with text keys, 120 entries take at most 4 + 120 *
        // (8 + 6 + 39) = 6364 bytes.
        std::vector<std::uint8_t> page(8192, 0);
        auto rebuild_expect = [&] {
            // These views borrow from the model, so the page is written before the model can
            // change.
            std::vector<std::pair<Bytes, Bytes>> pairs;
            for (auto& [k, v] : model) pairs.emplace_back(k, v);
            std::vector<std::uint8_t> out(8192, 0);
            write_leaf(out, kind, pairs);
            return out;
        };
        page = rebuild_expect();
        for (int step = 0; step < 400; ++step) {
            // Reopened on each step, because the previous edit changed the bytes under the old
            // view.
            auto leaf = LeafPage::open(page, kind, {});
            ASSERT_TRUE(leaf);
            ByteVec k = make_key(rng() % 120);
            auto [pos, found] = leaf->position(k);
            // Taken from the view before the edit, while the offsets it describes still match the
            // page.
            LeafSpot spot = LeafSpot::of(*leaf, pos);
            if (rng() % 3 == 0 && found && model.size() > 1) {
                leaf_remove_in_place(page, kind, spot, pos);
                model.erase(k);
            } else {
                ByteVec v = make_value();
                // Inserts when the key is absent and replaces its value when `found` is true. The
                // returned offset is where the value now starts in the page.
                std::size_t at = leaf_insert_in_place(page, kind, spot, pos, found, k, v);
                ASSERT_TRUE(std::equal(v.begin(), v.end(), page.begin() + static_cast<std::ptrdiff_t>(at)));
                model[k] = v;
            }
            auto expect = rebuild_expect();
            // Only the used length is compared, since bytes past it may be left over from when the
            // leaf was longer.
            std::size_t used = LeafPage::open(expect, kind, {})->total_length();
            ASSERT_TRUE(std::equal(expect.begin(), expect.begin() + static_cast<std::ptrdiff_t>(used), page.begin()))
                << "step " << step;
        }
    }
}

}  // namespace vost
