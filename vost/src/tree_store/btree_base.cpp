/*
 * Validates, edits and writes the leaf and branch pages of a B-tree, working directly on their
 * bytes. Opening a page checks its count and offsets and yields a view whose accessors then
 * compute positions without rechecking those offsets; a layout tag kept with the buffer lets a
 * later open for the same layout skip the work. Changes take one of two routes: the in-place
 * functions shift bytes inside a page held for writing, while the builders collect views of keys
 * and values, allocate tracked pages and write them whole. Both routes must produce the same
 * layout, so an offset formula changed in one place has to change in all of them. The builders tag
 * their finished pages as sound; the in-place functions leave that to their caller.
 */
#include "tree_store/btree_base.h"

#include <algorithm>
#include <cstring>

namespace vost {

namespace {

// Compares instead of subtracting, since a 64-bit difference need not fit in an int.
int cmp_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Returns Result<void> only as a carrier: callers take its error() and wrap it again for their own
// result type.
Result<void> corrupt(const char* kind, PageAddress where, const std::string& what) {
    return std::unexpected(
        StoreError::corrupted(std::string(kind) + " page " + where.to_string() + " corrupted. " + what));
}

}  // namespace

// Handles the orders that compare() does not settle inline. Integers are stored low byte first, so
// a bytewise comparison would put 256 (00 01 ...) before 1 (01 00 ...); decoding them first gives
// numeric order. A key whose length does not match the order's width falls back to bytewise
// comparison, so unequal lengths still get a defined result.
int TreeKind::compare_numeric(Bytes a, Bytes b) const {
    switch (order) {
        case KeyOrder::Bytes:
            return compare_bytes(a, b);
        case KeyOrder::U64:
            if (a.size() == 8 && b.size() == 8) return cmp_u64(get_u64(a.data()), get_u64(b.data()));
            return compare_bytes(a, b);
        case KeyOrder::U64Pair:
            if (a.size() == 16 && b.size() == 16) {
                int c = cmp_u64(get_u64(a.data()), get_u64(b.data()));
                return c != 0 ? c : cmp_u64(get_u64(a.data() + 8), get_u64(b.data() + 8));
            }
            return compare_bytes(a, b);
        case KeyOrder::AllocatorState:
            // The first byte decides; the 32-bit number after it counts only when that byte is 0
            // in both keys. Two keys sharing a nonzero first byte compare equal whatever their
            // other four bytes hold, so a tree has room for one entry per such byte.
            if (a.size() == 5 && b.size() == 5) {
                if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
                return a[0] == 0 ? cmp_u64(get_u32(a.data() + 1), get_u32(b.data() + 1)) : 0;
            }
            return compare_bytes(a, b);
    }
    return 0;
}

Result<std::uint8_t> page_type(Bytes page, PageAddress where) {
    // Four bytes cover the type, the reserved byte and the count. The length test comes first
    // because page[0] of an empty span must not be read.
    if (page.size() < 4)
        return std::unexpected(StoreError::corrupted("Page " + where.to_string() + " corrupted. Too short"));
    if (page[0] != LEAF && page[0] != BRANCH)
        return std::unexpected(StoreError::corrupted("Page " + where.to_string() + " corrupted. Unknown page type " +
                                                     std::to_string(page[0])));
    return page[0];
}

// ---- LeafPage --------------------------------------------------------------------------------

Result<LeafPage> LeafPage::open(Bytes page, const TreeKind& kind, PageAddress where) {
    if (page.size() < 4 || page[0] != LEAF) {
        auto r = corrupt("Leaf", where, "Not a leaf");
        return std::unexpected(r.error());
    }
    std::size_t n = get_u16(page.data() + 2);
    auto fail = [&](const std::string& what) { return std::unexpected(corrupt("Leaf", where, what).error()); };
    // The view relies on at least one pair: value_start(0) and total_length() index entry n - 1,
    // which would wrap around for n = 0.
    if (n == 0) return fail("Number of pairs is zero");
    bool kvar = !kind.key_width, vvar = !kind.value_width;
    // Example with variable keys "a", "bc" and values "x", "": the header takes 4 + 8 + 8 = 20
    // bytes, the key ends are 21 and 23, and the value ends are 24 and 24.
    std::size_t header = 4 + (kvar ? 4 * n : 0) + (vvar ? 4 * n : 0);
    // Must precede the loops below, which read the offset arrays; this proves that both arrays lie
    // inside the page.
    if (header > page.size()) return fail("Couldn't find offset for pair " + std::to_string(n - 1));
    std::size_t prev = header;
    if (kvar) {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t e = get_u32(page.data() + 4 + 4 * i);
            // Each end must be at or after the previous one, or the length computed by key() would
            // wrap. Starting from the header's end also keeps the first key out of the offset
            // arrays. An end equal to the previous one is an empty key and is accepted.
            if (e < prev || e > page.size())
                return fail("Last offset " + std::to_string(e) + " beyond end of data " + std::to_string(page.size()));
            prev = e;
        }
    } else {
        // Fixed widths store no offsets, so checking the end of the last key covers every key. The
        // width is widened to size_t before the multiplication so that the product is not cut to
        // 32 bits.
        prev = header + n * std::size_t{*kind.key_width};
        if (prev > page.size())
            return fail("Last offset " + std::to_string(prev) + " beyond end of data " + std::to_string(page.size()));
    }
    if (vvar) {
        std::size_t voff = 4 + (kvar ? 4 * n : 0);
        for (std::size_t i = 0; i < n; ++i) {
            // The chain goes on from the last key's end, because the values start exactly where
            // the keys stop.
            std::size_t e = get_u32(page.data() + voff + 4 * i);
            if (e < prev || e > page.size())
                return fail("Last offset " + std::to_string(e) + " beyond end of data " + std::to_string(page.size()));
            prev = e;
        }
    } else {
        prev += n * std::size_t{*kind.value_width};
        if (prev > page.size())
            return fail("Last offset " + std::to_string(prev) + " beyond end of data " + std::to_string(page.size()));
    }
    // The data may end before the page does; total_length() gives the used part, which in-place
    // inserts compare with the page size.
    return LeafPage(page, kind, n);
}

// The argument order selects the overload: address before kind reaches the one that consults the
// tag, while kind before address validates every time.
Result<LeafPage> LeafPage::open(const SharedPage& page, const TreeKind& kind) {
    return open(*page.buffer(), page.address(), kind);
}

// The slow path of the tag-aware open. The tag is stored only after validation succeeds, so a
// corrupt page is examined again at its next open.
Result<LeafPage> LeafPage::check_and_open(const PageBytes& page, PageAddress where, const TreeKind& kind) {
    VOST_TRY(leaf, open(page.bytes(), kind, where));
    page.checked.store(layout_tag(LEAF, kind), std::memory_order_relaxed);
    return leaf;
}

// The saved tag describes the bytes as they were at checkout, so the shortcut is valid only while
// the page still holds a sound leaf of that layout. The size and type tests come first because the
// count is read straight from the page.
Result<LeafPage> LeafPage::open(const WritablePage& page, const TreeKind& kind, PageAddress where) {
    Bytes mem = page.mem();
    if (mem.size() >= 4 && mem[0] == LEAF && page.checked_before() == layout_tag(LEAF, kind))
        return LeafPage(mem, kind, get_u16(mem.data() + 2));
    return open(mem, kind, where);
}

// Bytes of keys and values in the half-open range [a, b), without their offset slots. Keys and
// values lie in separate runs, hence two differences. An empty or reversed range gives 0, which
// also keeps b - 1 from wrapping.
std::size_t LeafPage::length_of_pairs(std::size_t a, std::size_t b) const {
    if (b == 0 || a >= b) return 0;
    return (key_end(b - 1) - key_start(a)) + (value_end(b - 1) - value_start(a));
}

// ---- BranchPage ------------------------------------------------------------------------------

Result<BranchPage> BranchPage::open(Bytes page, const TreeKind& kind, PageAddress where) {
    auto fail = [&](const std::string& what) { return std::unexpected(corrupt("Branch", where, what).error()); };
    // Eight bytes are the fixed part before the child checksums: type, reserved byte, count and
    // padding.
    if (page.size() < 8 || page[0] != BRANCH) return fail("Not a branch");
    std::size_t n = get_u16(page.data() + 2);
    if (n == 0) return fail("Number of keys is zero");
    // The fixed part is 8 bytes and n + 1 children take 24 each, which gives 32 + 24n; variable
    // keys add 4n for their ends. With n = 2 the separators start at 80 for fixed keys and at 88
    // for variable ones.
    std::size_t ks = kind.key_width ? 32 + 24 * n : 32 + 28 * n;
    if (ks > page.size()) return fail("Can't find offset for key " + std::to_string(n - 1));
    if (kind.key_width) {
        std::size_t end = ks + n * std::size_t{*kind.key_width};
        if (end > page.size())
            return fail("Last offset " + std::to_string(end) + " beyond end of data " + std::to_string(page.size()));
    } else {
        // The same ascending chain as in a leaf. Only offsets are checked here, not the order of
        // the keys nor the child addresses and checksums.
        std::size_t prev = ks;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t e = get_u32(page.data() + 32 + 24 * n + 4 * i);
            if (e < prev || e > page.size())
                return fail("Last offset " + std::to_string(e) + " beyond end of data " + std::to_string(page.size()));
            prev = e;
        }
    }
    return BranchPage(page, kind, n);
}

Result<BranchPage> BranchPage::open(const SharedPage& page, const TreeKind& kind) {
    return open(*page.buffer(), page.address(), kind);
}

Result<BranchPage> BranchPage::check_and_open(const PageBytes& page, PageAddress where, const TreeKind& kind) {
    VOST_TRY(br, open(page.bytes(), kind, where));
    page.checked.store(layout_tag(BRANCH, kind), std::memory_order_relaxed);
    return br;
}

// Records the claim without looking at the page, so call it only once the last byte is written.
// The tag holds each fixed width plus one and 0 for a variable width: a leaf of page_list() gets
// key field 17 and value field 0, which no other pair of widths below 2^30 shares.
void mark_sound(WritablePage& page, std::uint8_t type, const TreeKind& kind) {
    page.mark_checked(layout_tag(type, kind));
}
// Writes back the tag saved at checkout. That tag speaks for the old bytes, so it must not be used
// this way after an edit that breaks or changes the layout.
void keep_soundness(WritablePage& page) { page.mark_checked(page.checked_before()); }

// A child occupies a slot in each of two arrays, so both are written: with n = 2 and i = 1 the
// checksum goes to 24 and the address to 64. Slots have a fixed size, so no other offset changes.
// Index n is valid, since a branch has one more child than keys.
void branch_write_child(std::span<std::uint8_t> page, std::size_t i, ChildRef child) {
    std::size_t n = get_u16(page.data() + 2);
    VOST_ASSERT(page[0] == BRANCH && i <= n && 8 + 24 * (n + 1) <= page.size(), "bad branch for child write");
    put_checksum(page.data() + 8 + 16 * i, child.checksum);
    put_u64(page.data() + 8 + 16 * (n + 1) + 8 * i, child.address.to_le());
}

void branch_insert_in_place(std::span<std::uint8_t> page, const TreeKind& kind, std::size_t i, ChildRef left,
                            Bytes key, ChildRef right) {
    // Example: children A, B, C with keys k0, k1 and i = 1 become A, left, right, C with keys k0,
    // key, k1. The new key must not point into this page, whose bytes are overwritten before it is
    // copied. With fixed widths it must have exactly the tree's key width, because later positions
    // are computed from that width.
    const std::size_t n = get_u16(page.data() + 2), m = n + 1;
    const bool kvar = !kind.key_width;
    const std::size_t old_ks = kvar ? 32 + 28 * n : 32 + 24 * n, new_ks = kvar ? 32 + 28 * m : 32 + 24 * m;
    // Takes the base pointer as an argument because it is used first on the live page and then on
    // the copy, always with the old count n.
    auto old_key_end = [&](const std::uint8_t* o, std::size_t k) -> std::size_t {
        return kvar ? get_u32(o + 32 + 24 * n + 4 * k) : old_ks + (k + 1) * *kind.key_width;
    };
    // A sound branch has at least one key, so n - 1 does not wrap.
    const std::size_t used = old_key_end(page.data(), n - 1);
    // The growth is one child slot of 16 + 8 bytes, the key itself and, for variable keys, one
    // 4-byte end.
    VOST_ASSERT(page[0] == BRANCH && i <= n && m <= MAX_BRANCH_KEYS &&
                    used + 24 + (kvar ? 4 : 0) + key.size() <= page.size(),
                "branch insert does not fit the page");
    // Every part of the page moves; rewriting it from a copy keeps that simple.
    const std::vector<std::uint8_t> old(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(used));
    const std::uint8_t* o = old.data();
    std::uint8_t* p = page.data();
    for (std::size_t j = 0; j <= m; ++j) {
        ChildRef c;
        if (j == i) {
            c = left;
        } else if (j == i + 1) {
            c = right;
        } else {
            // New slots after the inserted pair map to the old slot one lower: with i = 1, new
            // slot 3 takes old child 2. Old child i is never copied, since left and right replace
            // it.
            const std::size_t from = j < i ? j : j - 1;
            c = {PageAddress::from_le(get_u64(o + 8 + 16 * (n + 1) + 8 * from)), get_checksum(o + 8 + 16 * from)};
        }
        put_checksum(p + 8 + 16 * j, c.checksum);
        put_u64(p + 8 + 16 * (m + 1) + 8 * j, c.address.to_le());
    }
    // Separators are packed again from their new start, and each variable key's end is recorded
    // after its bytes are placed.
    std::size_t pos = new_ks;
    for (std::size_t k = 0; k < m; ++k) {
        Bytes b = key;
        if (k != i) {
            const std::size_t from = k < i ? k : k - 1;
            const std::size_t start = from == 0 ? old_ks : old_key_end(o, from - 1);
            b = Bytes(o + start, old_key_end(o, from) - start);
        }
        if (!b.empty()) std::memcpy(p + pos, b.data(), b.size());
        pos += b.size();
        if (kvar) put_u32(p + 32 + 24 * m + 4 * k, static_cast<std::uint32_t>(pos));
    }
    put_u16(p + 2, static_cast<std::uint16_t>(m));
}

// ---- Sizes and writers -----------------------------------------------------------------------

std::size_t leaf_size(const TreeKind& kind, std::size_t n, std::size_t key_bytes, std::size_t value_bytes) {
    // Keys "a", "bc" with values "x", "" give 4 + 8 + 8 + 3 + 1 = 24. Key and value bytes are
    // merely added, so a caller may pass their sum in either argument.
    return 4 + (kind.key_width ? 0 : 4 * n) + (kind.value_width ? 0 : 4 * n) + key_bytes + value_bytes;
}
std::size_t branch_size(const TreeKind& kind, std::size_t keys, std::size_t key_bytes) {
    // Must agree with the separators' start in BranchPage::open and in the writers, or allocated
    // pages would not match their contents.
    return (kind.key_width ? 32 + 24 * keys : 32 + 28 * keys) + key_bytes;
}

// Expects the pairs in ascending key order and does not sort them; lookups search the page by
// bisection and would miss misplaced keys.
std::size_t write_leaf(std::span<std::uint8_t> out, const TreeKind& kind,
                       std::span<const std::pair<Bytes, Bytes>> pairs, std::size_t want) {
    std::size_t n = pairs.size();
    VOST_ASSERT(n > 0 && n <= MAX_LEAF_PAIRS, "leaf entry count out of range");
    std::size_t kb = 0, vb = 0;
    for (auto& [k, v] : pairs) {
        VOST_ASSERT(!kind.key_width || k.size() == *kind.key_width, "key width differs from the tree's");
        VOST_ASSERT(!kind.value_width || v.size() == *kind.value_width, "value width differs from the tree's");
        kb += k.size();
        vb += v.size();
    }
    std::size_t total = leaf_size(kind, n, kb, vb);
    // The second bound exists because the ends are stored as 32-bit offsets.
    VOST_ASSERT(total <= out.size() && total <= UINT32_MAX, "leaf does not fit its page");
    out[0] = LEAF;
    put_u16(out.data() + 2, static_cast<std::uint16_t>(n));
    bool kvar = !kind.key_width, vvar = !kind.value_width;
    std::size_t keys_start = 4 + (kvar ? 4 * n : 0) + (vvar ? 4 * n : 0);
    std::size_t voff = 4 + (kvar ? 4 * n : 0);
    std::size_t kpos = keys_start, vpos = keys_start + kb;
    for (std::size_t i = 0; i < n; ++i) {
        auto [k, v] = pairs[i];
        // Empty spans are skipped because their data pointer may be null, which memmove need not
        // accept.
        if (!k.empty()) std::memmove(out.data() + kpos, k.data(), k.size());
        kpos += k.size();
        if (kvar) put_u32(out.data() + 4 + 4 * i, static_cast<std::uint32_t>(kpos));
    }
    // Stays at the start of the first value if `want` is not the index of a pair.
    std::size_t wanted = vpos;
    for (std::size_t i = 0; i < n; ++i) {
        auto v = pairs[i].second;
        if (i == want) wanted = vpos;
        if (!v.empty()) std::memmove(out.data() + vpos, v.data(), v.size());
        vpos += v.size();
        if (vvar) put_u32(out.data() + voff + 4 * i, static_cast<std::uint32_t>(vpos));
    }
    return wanted;
}

// Copies plain offsets out of the view, so they remain usable when the page is edited; any edit
// that changes the layout makes them stale.
LeafSpot LeafSpot::of(const LeafPage& leaf, std::size_t pos) {
    LeafSpot s;
    s.n = leaf.num_pairs();
    s.keys_start = leaf.key_start(0);
    s.values_start = leaf.value_start(0);
    s.used = leaf.total_length();
    if (pos < s.n) {
        s.key_start = leaf.key_start(pos);
        s.key_end = leaf.key_end(pos);
        s.value_start = leaf.value_start(pos);
        s.value_end = leaf.value_end(pos);
    } else {
        // Position n means appending: the new key goes where the keys end, and the new value where
        // the used bytes end.
        s.key_start = s.key_end = s.values_start;
        s.value_start = s.value_end = s.used;
    }
    return s;
}

namespace {
// memmove, because a block shifted by a few bytes usually overlaps its old place.
void move_block(std::uint8_t* base, std::size_t from, std::size_t to, std::size_t len) {
    if (len != 0 && from != to) std::memmove(base + to, base + from, len);
}
std::uint32_t u32(std::size_t v) {
    VOST_ASSERT(v <= UINT32_MAX, "leaf offset beyond 32 bits");
    return static_cast<std::uint32_t>(v);
}
// Adds `delta` (mod 2^32; the caller knows no offset leaves 32 bits) to `count` stored offsets,
// four at a time: every edit near a leaf's end moves nearly all of them.
void add_to_offsets(std::uint8_t* p, std::size_t count, std::uint32_t delta) {
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        Lanes v;
        // Goes through memcpy because the offset array need not be aligned for a 16-byte vector.
        std::memcpy(&v, p + 4 * j, 16);
        v += delta;
        std::memcpy(p + 4 * j, &v, 16);
    }
    // Handles the last zero to three offsets. A shrinking edit passes a wrapped delta: -3 becomes
    // 2^32 - 3, and adding that to 100 gives 97.
    for (; j < count; ++j) put_u32(p + 4 * j, get_u32(p + 4 * j) + delta);
}
// Moves `count` stored offsets from `from` to `to` and adds `delta` to each.
void move_offsets(std::uint8_t* p, std::size_t from, std::size_t to, std::size_t count, std::uint32_t delta) {
    // Move first, then adjust at the destination: source and destination may overlap, and memmove
    // copes with that.
    move_block(p, from, to, 4 * count);
    add_to_offsets(p + to, count, delta);
}
}  // namespace

std::size_t leaf_insert_in_place(std::span<std::uint8_t> page, const TreeKind& kind, const LeafSpot& at,
                                 std::size_t pos, bool overwrite, Bytes key, Bytes value) {
    // `at` must describe this page at this `pos`, and neither key nor value may point into the
    // page, since blocks move before they are copied. Example: inserting "b" with "yz" at 1 into
    // the 24-byte leaf "a", "bc" with "x", "" gives 35 bytes, with key ends 29, 30, 32 and value
    // ends 33, 35, 35.
    std::uint8_t* p = page.data();
    const bool kvar = !kind.key_width, vvar = !kind.value_width;
    const std::size_t n = at.n;
    // Only the value is replaced: the stored key stays and the `key` argument is not used. `pos`
    // must name an existing entry.
    if (overwrite) {
        std::size_t old_len = at.value_end - at.value_start;
        VOST_ASSERT(at.used - old_len + value.size() <= page.size(), "overwrite does not fit the page");
        // Shifts the later values before the new one is written, since a longer value would
        // otherwise overwrite them.
        move_block(p, at.value_end, at.value_start + value.size(), at.used - at.value_end);
        if (!value.empty()) std::memcpy(p + at.value_start, value.data(), value.size());
        if (vvar) {
            // Called for its range assertion only; the result is dropped.
            u32(at.used - old_len + value.size());
            // Ends before `pos` are unaffected. Replacing 5 bytes by 2 lowers the end of `pos` and
            // all later ends by 3.
            add_to_offsets(p + 4 + (kvar ? 4 * n : 0) + 4 * pos, n - pos,
                           static_cast<std::uint32_t>(value.size() - old_len));
        }
        return at.value_start;
    }
    // Every new entry lengthens the header by one slot per variable side, so even the first key
    // moves right by this much.
    const std::size_t gr = (kvar ? 4 : 0) + (vvar ? 4 : 0);
    const std::size_t kl = key.size(), vl = value.size();
    VOST_ASSERT(at.used + gr + kl + vl <= page.size() && n < MAX_LEAF_PAIRS, "insert does not fit the page");
    const std::size_t kpos = at.key_start, vpos = at.value_start;
    // Data, back to front (every block moves right); the offset arrays before keys_start stay.
    move_block(p, vpos, vpos + gr + kl + vl, at.used - vpos);
    // Values before the new one move past the longer header and the new key, but not past the new
    // value, hence no vl.
    move_block(p, at.values_start, at.values_start + gr + kl, vpos - at.values_start);
    const std::size_t new_value_at = vpos + gr + kl;
    if (vl) std::memcpy(p + new_value_at, value.data(), vl);
    move_block(p, kpos, kpos + gr + kl, at.values_start - kpos);
    // Keys before the new one shift only by the header growth.
    move_block(p, at.keys_start, at.keys_start + gr, kpos - at.keys_start);
    const std::size_t new_key_at = kpos + gr;
    if (kl) std::memcpy(p + new_key_at, key.data(), kl);
    // Offsets: the value ends first (they move right, past the key ends' growth), the block
    // above the new slot before the one below it, so no slot is overwritten before it moved.
    u32(at.used + gr + kl + vl);  // the largest offset the edit writes
    // By now the data has left the first gr bytes after the old arrays, so the arrays can grow
    // without destroying keys.
    if (vvar) {
        std::size_t old_ve = 4 + (kvar ? 4 * n : 0), new_ve = old_ve + (kvar ? 4 : 0);
        // In the example gr + kl + vl = 11 applies to ends from `pos` on, and gr + kl = 9 to those
        // before it.
        move_offsets(p, old_ve + 4 * pos, new_ve + 4 * (pos + 1), n - pos, static_cast<std::uint32_t>(gr + kl + vl));
        move_offsets(p, old_ve, new_ve, pos, static_cast<std::uint32_t>(gr + kl));
        put_u32(p + new_ve + 4 * pos, u32(new_value_at + vl));
    }
    if (kvar) {
        // Key ends from `pos` on grow by header and new key, earlier ones by the header alone. The
        // array itself still starts at 4.
        move_offsets(p, 4 + 4 * pos, 4 + 4 * (pos + 1), n - pos, static_cast<std::uint32_t>(gr + kl));
        add_to_offsets(p + 4, pos, static_cast<std::uint32_t>(gr));
        put_u32(p + 4 + 4 * pos, u32(new_key_at + kl));
    }
    put_u16(p + 2, static_cast<std::uint16_t>(n + 1));
    return new_value_at;
}

// The inverse of the insert: removing entry 1 from the 35-byte example gives back the 24-byte
// leaf. `at` must have been taken for entry i.
void leaf_remove_in_place(std::span<std::uint8_t> page, const TreeKind& kind, const LeafSpot& at, std::size_t i) {
    VOST_ASSERT(i < at.n, "assertion failed: i < num_pairs");
    // A leaf without pairs does not validate, so removing the last pair is left to the caller as a
    // change to the tree.
    VOST_ASSERT(at.n > 1, "assertion failed: num_pairs > 1");
    std::uint8_t* p = page.data();
    const bool kvar = !kind.key_width, vvar = !kind.value_width;
    const std::size_t n = at.n;
    const std::size_t gr = (kvar ? 4 : 0) + (vvar ? 4 : 0);
    const std::size_t kl = at.key_end - at.key_start, vl = at.value_end - at.value_start;
    // Offsets first, front to back (they move left): read every slot before it is overwritten.
    if (kvar) {
        // Keys before the removed one lose only the header slots; those after it also lose the
        // removed key's length and move down one slot.
        for (std::size_t j = 0; j < i; ++j) put_u32(p + 4 + 4 * j, u32(get_u32(p + 4 + 4 * j) - gr));
        for (std::size_t j = i + 1; j < n; ++j) put_u32(p + 4 + 4 * (j - 1), u32(get_u32(p + 4 + 4 * j) - gr - kl));
    }
    if (vvar) {
        // The new value-end array starts 4 bytes earlier when keys have offsets; with kvar the
        // key-end rewrite above touched only slots below 4 + 4(n-1), before the old array.
        std::size_t old_ve = 4 + (kvar ? 4 * n : 0), new_ve = old_ve - (kvar ? 4 : 0);
        for (std::size_t j = 0; j < i; ++j) put_u32(p + new_ve + 4 * j, u32(get_u32(p + old_ve + 4 * j) - gr - kl));
        for (std::size_t j = i + 1; j < n; ++j)
            put_u32(p + new_ve + 4 * (j - 1), u32(get_u32(p + old_ve + 4 * j) - gr - kl - vl));
    }
    // Data, front to back (every block moves left).
    move_block(p, at.keys_start, at.keys_start - gr, at.key_start - at.keys_start);
    // Later keys and earlier values are adjacent and shift by the same gr + kl, so one move
    // carries both. The data closes over the space given up by the offset arrays, which is why
    // those had to be rewritten first.
    move_block(p, at.key_end, at.key_start - gr, at.value_start - at.key_end);
    move_block(p, at.value_end, at.value_start - gr - kl, at.used - at.value_end);
    put_u16(p + 2, static_cast<std::uint16_t>(n - 1));
}

// ---- LeafBuilder -----------------------------------------------------------------------------

void LeafBuilder::push(Bytes key, Bytes value) {
    // Stores views, not copies: the bytes behind them must stay unchanged until the page is built.
    pairs_.emplace_back(key, value);
    key_bytes_ += key.size();
    value_bytes_ += value.size();
}

// An empty `skip` differs from every index, so then all pairs are pushed.
void LeafBuilder::push_all_except(const LeafPage& leaf, std::optional<std::size_t> skip) {
    for (std::size_t i = 0; i < leaf.num_pairs(); ++i)
        if (i != skip) push(leaf.key(i), leaf.value(i));
}

Result<AllocatedPage> LeafBuilder::build(PageStore& store, PageTracker& tracker, std::size_t want,
                                         std::size_t* value_at) const {
    VOST_TRY(page, store.allocate_tracked(size(), tracker));
    // An empty builder fails the assertion in write_leaf. The page is tagged only after the write,
    // and `value_at` is left untouched if the allocation fails.
    std::size_t at = write_leaf(page.page.mem(), kind_, pairs_, want);
    mark_sound(page.page, LEAF, kind_);
    if (value_at) *value_at = at;
    return page;
}

Result<LeafBuilder::Split> LeafBuilder::build_split(PageStore& store, PageTracker& tracker,
                                                    std::size_t left_pairs) const {
    std::size_t n = pairs_.size();
    VOST_ASSERT(n >= 2, "split of fewer than two pairs");
    // Finds the first pair at which the running size reaches half. Four pairs of 10 bytes give 40
    // in total: the sum reaches 20 at k = 1, so two pairs go left. Stopping at n - 2 leaves at
    // least one pair for the right half.
    std::size_t total = key_bytes_ + value_bytes_, sum = 0, k = 0;
    for (; k < n - 2; ++k) {
        sum += pairs_[k].first.size() + pairs_[k].second.size();
        if (sum >= total / 2) break;
    }
    // The halves must also respect the entry bound; a builder never holds more than two leaves' worth.
    VOST_ASSERT(n <= 2 * MAX_LEAF_PAIRS, "split of more pairs than two leaves hold");
    // Bounds that keep both halves within the 16-bit count: 70000 pairs give lo = 4465 and hi =
    // 65535, while 100 pairs give 1 and 99. A requested `left_pairs` is clamped to them too.
    const std::size_t lo = n > MAX_LEAF_PAIRS ? n - MAX_LEAF_PAIRS : 1, hi = std::min(n - 1, MAX_LEAF_PAIRS);
    std::size_t i = std::clamp(left_pairs ? left_pairs : k + 1, lo, hi);
    // Large entries in a page of several base pages can make that half too big for any page;
    // then the nearest split point whose halves both fit is taken. Without one, the allocation
    // refuses the leaf.
    const std::uint64_t largest = store.largest_page_bytes();
    // The combined key and value bytes go in as value bytes, which leaf_size only adds up.
    auto fits_at = [&](std::size_t at, std::size_t left_bytes) {
        return leaf_size(kind_, at, 0, left_bytes) <= largest && leaf_size(kind_, n - at, 0, total - left_bytes) <= largest;
    };
    std::size_t left_bytes = 0;
    for (std::size_t j = 0; j < i; ++j) left_bytes += pairs_[j].first.size() + pairs_[j].second.size();
    if (!fits_at(i, left_bytes)) {
        // Prefix sums make each candidate below a constant-time test; they are built only when the
        // preferred point does not fit.
        std::vector<std::size_t> before(n + 1, 0);  // bytes of the first j pairs
        for (std::size_t j = 0; j < n; ++j) before[j + 1] = before[j] + pairs_[j].first.size() + pairs_[j].second.size();
        for (std::size_t d = 1; d < n; ++d) {
            // Testing i >= lo + d rather than i - d >= lo avoids unsigned wrap-around. At equal
            // distance the smaller left half wins.
            if (i >= lo + d && fits_at(i - d, before[i - d])) {
                i -= d;
                break;
            }
            if (i + d <= hi && fits_at(i + d, before[i + d])) {
                i += d;
                break;
            }
        }
    }
    std::span<const std::pair<Bytes, Bytes>> all(pairs_);
    auto alloc_for = [&](std::span<const std::pair<Bytes, Bytes>> part) -> Result<AllocatedPage> {
        std::size_t kb = 0, vb = 0;
        for (auto& [a, b] : part) {
            kb += a.size();
            vb += b.size();
        }
        VOST_TRY(page, store.allocate_tracked(leaf_size(kind_, part.size(), kb, vb), tracker));
        write_leaf(page.page.mem(), kind_, part);
        mark_sound(page.page, LEAF, kind_);
        return page;
    };
    VOST_TRY(left, alloc_for(all.first(i)));
    VOST_TRY(right, alloc_for(all.subspan(i)));
    // The separator is the last key of the left half, matching the rule that child i holds keys <=
    // separator i. It is copied, so the result does not depend on the pages the pairs point into.
    Bytes sep = pairs_[i - 1].first;
    return Split{std::move(left), ByteVec(sep.begin(), sep.end()), std::move(right), i};
}

// ---- BranchBuilder ---------------------------------------------------------------------------

void BranchBuilder::push_key(Bytes key) {
    // Keeps a view only; use push_key_owned for a key whose storage ends before the build.
    keys_.push_back(key);
    key_bytes_ += key.size();
}

void BranchBuilder::push_key_owned(ByteVec key) {
    // A deque does not relocate its elements when it grows at the back, so views of earlier owned
    // keys stay valid.
    owned_.push_back(std::move(key));
    push_key(owned_.back());
}

// Adds one more child than keys. To join two branches, push a separator between the two calls, or
// build() finds one child too many. The page must outlive the builder's use, since its keys are
// kept as views.
void BranchBuilder::push_all(const BranchPage& page) {
    for (std::size_t i = 0; i <= page.num_keys(); ++i) {
        push_child(page.child(i));
        if (i < page.num_keys()) push_key(page.key(i));
    }
}

Result<AllocatedPage> BranchBuilder::write(PageStore& store, PageTracker& tracker, std::size_t c0, std::size_t k0,
                                           std::size_t n) const {
    // Writes keys k0 to k0 + n - 1 and the n + 1 children from c0 on, so the same routine serves a
    // whole page and either half of a split.
    VOST_ASSERT(n > 0 && n <= MAX_BRANCH_KEYS, "assertion failed: num_keys > 0");
    std::size_t kb = 0;
    for (std::size_t j = 0; j < n; ++j) kb += keys_[k0 + j].size();
    std::size_t size = branch_size(kind_, n, kb);
    VOST_ASSERT(size <= UINT32_MAX, "branch too large");
    VOST_TRY(page, store.allocate_tracked(size, tracker));
    auto out = page.page.mem();
    out[0] = BRANCH;
    put_u16(out.data() + 2, static_cast<std::uint16_t>(n));
    for (std::size_t j = 0; j <= n; ++j) {
        put_checksum(out.data() + 8 + 16 * j, children_[c0 + j].checksum);
        put_u64(out.data() + 8 + 16 * (n + 1) + 8 * j, children_[c0 + j].address.to_le());
    }
    std::size_t pos = kind_.key_width ? 32 + 24 * n : 32 + 28 * n;
    for (std::size_t j = 0; j < n; ++j) {
        Bytes k = keys_[k0 + j];
        VOST_ASSERT(!kind_.key_width || k.size() == *kind_.key_width, "key width differs from the tree's");
        if (!k.empty()) std::memcpy(out.data() + pos, k.data(), k.size());
        pos += k.size();
        // The end is stored after pos has passed the key, because the array holds ends, not
        // starts.
        if (!kind_.key_width) put_u32(out.data() + 32 + 24 * n + 4 * j, static_cast<std::uint32_t>(pos));
    }
    mark_sound(page.page, BRANCH, kind_);
    return page;
}

Result<AllocatedPage> BranchBuilder::build(PageStore& store, PageTracker& tracker) const {
    VOST_ASSERT(children_.size() == keys_.size() + 1, "branch children and keys disagree");
    return write(store, tracker, 0, 0, keys_.size());
}

Result<BranchBuilder::Split> BranchBuilder::build_split(PageStore& store, PageTracker& tracker) const {
    std::size_t n = keys_.size();
    VOST_ASSERT(children_.size() == n + 1 && n >= 3, "assertion failed: self.keys.len() >= 3");
    // The middle key moves up and is stored in neither half. With 5 keys, d = 2: the left half
    // takes keys 0-1 and children 0-2, the right keys 3-4 and children 3-5. Fewer than 3 keys
    // would leave the right half without a key, which write() refuses.
    std::size_t d = n / 2;
    VOST_TRY(left, write(store, tracker, 0, 0, d));
    VOST_TRY(right, write(store, tracker, d + 1, d + 1, n - d - 1));
    return Split{std::move(left), ByteVec(keys_[d].begin(), keys_[d].end()), std::move(right)};
}

}  // namespace vost
