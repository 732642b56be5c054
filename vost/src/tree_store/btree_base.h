// B-tree page formats, key orders, read views and page builders.
//
// Leaf (type 1): u8 type, u8 reserved, u16 n; n u32 key ends (variable keys only); n u32 value
// ends (variable values only); keys packed ascending; values packed in the same order.
// Branch (type 2): u8 type, u8 reserved, u16 n keys, 4 bytes padding; (n+1) 128-bit child
// checksums at 8; (n+1) packed child addresses at 8 + 16(n+1); n u32 key ends (variable keys
// only) at 32 + 24n; the separators packed. Child i holds keys <= separator i.
// Views validate every offset when they are made, so their accessors never leave the page; a
// shared buffer remembers that it was validated until it is next opened for writing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "tree_store/page_store/base.h"
#include "tree_store/page_store/page_manager.h"

namespace vost {

using Bytes = std::span<const std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;

inline constexpr std::uint8_t LEAF = 1;
inline constexpr std::uint8_t BRANCH = 2;
inline constexpr Checksum PENDING_CHECKSUM{999, 0};
// The 16-bit count field bounds a leaf's entries and a branch's keys.
inline constexpr std::size_t MAX_LEAF_PAIRS = 0xFFFF;
inline constexpr std::size_t MAX_BRANCH_KEYS = 0xFFFF;

enum class KeyOrder { Bytes, U64, U64Pair, AllocatorState };

// Bytewise over the common length, then the shorter first. Eight bytes at a time, compared as
// big-endian words: searches compare short keys, where a call into the library's memcmp costs
// more than the comparison.
inline int compare_bytes(Bytes a, Bytes b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x = get_u64(a.data() + i), y = get_u64(b.data() + i);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
    for (; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The key and value layout of one tree.
struct TreeKind {
    std::optional<std::uint32_t> key_width;
    std::optional<std::uint32_t> value_width;
    KeyOrder order = KeyOrder::Bytes;

    // Inline for byte keys, the order of every user table: a search compares once per step.
    int compare(Bytes a, Bytes b) const {
        return order == KeyOrder::Bytes ? compare_bytes(a, b) : compare_numeric(a, b);
    }
    static TreeKind str_bytes() { return {std::nullopt, std::nullopt, KeyOrder::Bytes}; }
    static TreeKind page_list() { return {16, std::nullopt, KeyOrder::U64Pair}; }

  private:
    int compare_numeric(Bytes a, Bytes b) const;
};

// Which layout a buffer was validated for: page type and both fixed widths.
inline std::uint64_t layout_tag(std::uint8_t type, const TreeKind& kind) {
    auto width = [](const std::optional<std::uint32_t>& w) -> std::uint64_t {
        return w ? (std::uint64_t{*w} & 0x3FFFFFFF) + 1 : 0;
    };
    return std::uint64_t{type} << 62 | width(kind.key_width) << 31 | width(kind.value_width);
}

struct ChildRef {
    PageAddress address;
    Checksum checksum;
};

class LeafPage {
  public:
    static Result<LeafPage> open(Bytes page, const TreeKind& kind, PageAddress where);
    // The same, trusting a buffer already found sound for this layout since its last change.
    static Result<LeafPage> open(const SharedPage& page, const TreeKind& kind);
    static Result<LeafPage> open(const PageBytes& page, PageAddress where, const TreeKind& kind);
    // A page checked out for writing, trusted when it was found sound before the checkout.
    static Result<LeafPage> open(const WritablePage& page, const TreeKind& kind, PageAddress where);
    // The view of a buffer `sound_as` a leaf of this layout, made without a check.
    static LeafPage trusted(const PageBytes& page, const TreeKind& kind) {
        return LeafPage(page.bytes(), kind, get_u16(page.data() + 2));
    }
    std::size_t num_pairs() const { return n_; }
    Bytes key(std::size_t i) const { return mem_.subspan(key_start(i), key_end(i) - key_start(i)); }
    Bytes value(std::size_t i) const { return mem_.subspan(value_start(i), value_end(i) - value_start(i)); }
    std::size_t key_start(std::size_t i) const;
    std::size_t key_end(std::size_t i) const;
    std::size_t value_start(std::size_t i) const;
    std::size_t value_end(std::size_t i) const;
    std::size_t total_length() const { return value_end(n_ - 1); }
    std::size_t length_of_pairs(std::size_t a, std::size_t b) const;
    std::pair<std::size_t, bool> position(Bytes probe) const;

  private:
    LeafPage(Bytes mem, const TreeKind& kind, std::size_t n) : mem_(mem), kind_(kind), n_(n) {}
    static Result<LeafPage> check_and_open(const PageBytes& page, PageAddress where, const TreeKind& kind);
    std::size_t keys_start() const;
    Bytes mem_;
    TreeKind kind_;  // by value: a view may outlive the caller's kind (iterators move)
    std::size_t n_;
};

class BranchPage {
  public:
    static Result<BranchPage> open(Bytes page, const TreeKind& kind, PageAddress where);
    static Result<BranchPage> open(const SharedPage& page, const TreeKind& kind);
    static Result<BranchPage> open(const PageBytes& page, PageAddress where, const TreeKind& kind);
    // The view of a buffer `sound_as` a branch of this layout, made without a check.
    static BranchPage trusted(const PageBytes& page, const TreeKind& kind) {
        return BranchPage(page.bytes(), kind, get_u16(page.data() + 2));
    }
    std::size_t num_keys() const { return n_; }
    Bytes key(std::size_t i) const { return mem_.subspan(key_start(i), key_end(i) - key_start(i)); }
    PageAddress child_address(std::size_t i) const;
    Checksum child_checksum(std::size_t i) const;
    ChildRef child(std::size_t i) const { return {child_address(i), child_checksum(i)}; }
    // Index of the child that holds `probe`.
    std::size_t find_key(Bytes probe) const;
    std::size_t total_length() const { return key_end(n_ - 1); }

  private:
    BranchPage(Bytes mem, const TreeKind& kind, std::size_t n) : mem_(mem), kind_(kind), n_(n) {}
    static Result<BranchPage> check_and_open(const PageBytes& page, PageAddress where, const TreeKind& kind);
    std::size_t keys_start() const;
    std::size_t key_start(std::size_t i) const;
    std::size_t key_end(std::size_t i) const;
    Bytes mem_;
    TreeKind kind_;  // by value: a view may outlive the caller's kind (iterators move)
    std::size_t n_;
};

// Type byte of a tree page, checked: a page too short or of unknown type is corruption.
Result<std::uint8_t> page_type(Bytes page, PageAddress where);

std::size_t leaf_size(const TreeKind& kind, std::size_t n, std::size_t key_bytes, std::size_t value_bytes);
std::size_t branch_size(const TreeKind& kind, std::size_t keys, std::size_t key_bytes);

// Writes a leaf of the given pairs into `out`, which must be large enough; returns where the
// value of entry `want` starts.
std::size_t write_leaf(std::span<std::uint8_t> out, const TreeKind& kind,
                       std::span<const std::pair<Bytes, Bytes>> pairs, std::size_t want = 0);

// What an in-place edit needs to know of a leaf and of its entry `pos`, read from a validated
// view before the page is opened for writing.
struct LeafSpot {
    std::size_t n, keys_start, values_start, used;
    std::size_t key_start, key_end, value_start, value_end;  // of entry pos; ends = starts at pos == n
    static LeafSpot of(const LeafPage& leaf, std::size_t pos);
};

// In-place edits of a leaf held exclusively for writing; the result is byte for byte the leaf a
// builder would write. Insert before entry `pos` (or overwrite its value) returns where the new
// value starts; the caller has checked that the result fits the page.
std::size_t leaf_insert_in_place(std::span<std::uint8_t> page, const TreeKind& kind, const LeafSpot& at,
                                 std::size_t pos, bool overwrite, Bytes key, Bytes value);
void leaf_remove_in_place(std::span<std::uint8_t> page, const TreeKind& kind, const LeafSpot& at, std::size_t i);

class LeafBuilder {
  public:
    explicit LeafBuilder(const TreeKind& kind) : kind_(kind) {}
    void push(Bytes key, Bytes value);
    void reserve(std::size_t n) { pairs_.reserve(n); }
    void push_all_except(const LeafPage& leaf, std::optional<std::size_t> skip);
    std::size_t len() const { return pairs_.size(); }
    std::size_t size() const { return leaf_size(kind_, pairs_.size(), key_bytes_, value_bytes_); }
    bool should_split(std::uint32_t page_size) const {
        return (size() > page_size || pairs_.size() > MAX_LEAF_PAIRS) && pairs_.size() > 1;
    }
    const std::vector<std::pair<Bytes, Bytes>>& pairs() const { return pairs_; }

    // `value_at`, when given, receives where the value of pair `want` starts.
    Result<AllocatedPage> build(PageStore& store, PageTracker& tracker, std::size_t want = 0,
                                std::size_t* value_at = nullptr) const;
    struct Split {
        AllocatedPage left;
        ByteVec separator;
        AllocatedPage right;
        std::size_t left_pairs;
    };
    // Splits where the bytes balance, or, with `left_pairs`, after that many pairs.
    Result<Split> build_split(PageStore& store, PageTracker& tracker, std::size_t left_pairs = 0) const;

  private:
    const TreeKind& kind_;
    std::vector<std::pair<Bytes, Bytes>> pairs_;
    std::size_t key_bytes_ = 0, value_bytes_ = 0;
};

class BranchBuilder {
  public:
    explicit BranchBuilder(const TreeKind& kind) : kind_(kind) {}
    void push_child(ChildRef c) { children_.push_back(c); }
    void push_key(Bytes key);
    void push_key_owned(ByteVec key);
    void push_all(const BranchPage& page);
    std::size_t num_children() const { return children_.size(); }
    const std::vector<ChildRef>& children() const { return children_; }
    std::size_t size() const { return branch_size(kind_, keys_.size(), key_bytes_); }
    bool should_split(std::uint32_t page_size) const {
        return (size() > page_size || keys_.size() > MAX_BRANCH_KEYS) && keys_.size() >= 3;
    }

    Result<AllocatedPage> build(PageStore& store, PageTracker& tracker) const;
    struct Split {
        AllocatedPage left;
        ByteVec separator;
        AllocatedPage right;
    };
    Result<Split> build_split(PageStore& store, PageTracker& tracker) const;

  private:
    Result<AllocatedPage> write(PageStore& store, PageTracker& tracker, std::size_t first_child, std::size_t first_key,
                                std::size_t keys) const;
    const TreeKind& kind_;
    std::vector<ChildRef> children_;
    std::vector<Bytes> keys_;
    std::deque<ByteVec> owned_;
    std::size_t key_bytes_ = 0;
};

// Records that a page just written by the builders or editors below is a sound page of its type
// for `kind`, so its next visit need not validate it again.
void mark_sound(WritablePage& page, std::uint8_t type, const TreeKind& kind);
// Gives a page checked out but left unchanged back the soundness it had.
void keep_soundness(WritablePage& page);

// Overwrites child slot i of a branch page held for writing.
void branch_write_child(std::span<std::uint8_t> page, std::size_t i, ChildRef child);
// Replaces child i of a sound branch held for writing by `left`, `key`, `right`: byte for byte the
// branch a builder would write. The caller has checked that the result fits the page.
void branch_insert_in_place(std::span<std::uint8_t> page, const TreeKind& kind, std::size_t i, ChildRef left,
                            Bytes key, ChildRef right);

inline std::size_t LeafPage::keys_start() const {
    return 4 + (kind_.key_width ? 0 : 4 * n_) + (kind_.value_width ? 0 : 4 * n_);
}
inline std::size_t LeafPage::key_start(std::size_t i) const {
    if (i == 0) return keys_start();
    return kind_.key_width ? keys_start() + i * *kind_.key_width : get_u32(mem_.data() + 4 + 4 * (i - 1));
}
inline std::size_t LeafPage::key_end(std::size_t i) const {
    return kind_.key_width ? keys_start() + (i + 1) * *kind_.key_width : get_u32(mem_.data() + 4 + 4 * i);
}
inline std::size_t LeafPage::value_start(std::size_t i) const {
    if (i == 0) return key_end(n_ - 1);
    std::size_t voff = 4 + (kind_.key_width ? 0 : 4 * n_);
    return kind_.value_width ? key_end(n_ - 1) + i * *kind_.value_width : get_u32(mem_.data() + voff + 4 * (i - 1));
}
inline std::size_t LeafPage::value_end(std::size_t i) const {
    std::size_t voff = 4 + (kind_.key_width ? 0 : 4 * n_);
    return kind_.value_width ? key_end(n_ - 1) + (i + 1) * *kind_.value_width : get_u32(mem_.data() + voff + 4 * i);
}

// Whether the buffer was found sound for this page type and layout since its last change.
inline bool sound_as(const PageBytes& page, std::uint8_t type, const TreeKind& kind) {
    return page.size() >= (type == LEAF ? 4u : 8u) && page[0] == type &&
           page.checked.load(std::memory_order_relaxed) == layout_tag(type, kind);
}

// A buffer already found sound for this layout opens without a check: the lookups' hot path.
inline Result<LeafPage> LeafPage::open(const PageBytes& page, PageAddress where, const TreeKind& kind) {
    if (sound_as(page, LEAF, kind)) return trusted(page, kind);
    return check_and_open(page, where, kind);
}
// The first of a page's n sorted keys not below probe, and whether it equals probe.
template <class Page>
inline std::pair<std::size_t, bool> search_keys(const Page& page, std::size_t n, const TreeKind& kind, Bytes probe) {
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        std::size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
        int c = kind.compare(probe, page.key(mid));
        if (c > 0)
            lo = mid + 1;
        else if (c < 0)
            hi = mid;
        else
            return {mid, true};
    }
    return {lo, false};
}

inline std::pair<std::size_t, bool> LeafPage::position(Bytes probe) const { return search_keys(*this, n_, kind_, probe); }

inline Result<BranchPage> BranchPage::open(const PageBytes& page, PageAddress where, const TreeKind& kind) {
    if (sound_as(page, BRANCH, kind)) return trusted(page, kind);
    return check_and_open(page, where, kind);
}
inline PageAddress BranchPage::child_address(std::size_t i) const {
    VOST_ASSERT(i <= n_, "child index beyond the branch");
    return PageAddress::from_le(get_u64(mem_.data() + 8 + 16 * (n_ + 1) + 8 * i));
}
inline Checksum BranchPage::child_checksum(std::size_t i) const {
    VOST_ASSERT(i <= n_, "child index beyond the branch");
    return get_checksum(mem_.data() + 8 + 16 * i);
}
inline std::size_t BranchPage::find_key(Bytes probe) const { return search_keys(*this, n_, kind_, probe).first; }

inline std::size_t BranchPage::keys_start() const { return kind_.key_width ? 32 + 24 * n_ : 32 + 28 * n_; }
inline std::size_t BranchPage::key_start(std::size_t i) const {
    if (i == 0) return keys_start();
    return kind_.key_width ? keys_start() + i * *kind_.key_width : get_u32(mem_.data() + 32 + 24 * n_ + 4 * (i - 1));
}
inline std::size_t BranchPage::key_end(std::size_t i) const {
    return kind_.key_width ? keys_start() + (i + 1) * *kind_.key_width : get_u32(mem_.data() + 32 + 24 * n_ + 4 * i);
}

}  // namespace vost
