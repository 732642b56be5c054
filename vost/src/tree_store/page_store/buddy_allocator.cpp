/*
 * Hands out runs of 2^k pages from one region with a buddy scheme. For each order it keeps a tree
 * bitmap where a clear bit marks a free block, and a flat bitmap where a set bit marks an
 * allocated one; block i of order k covers pages i << k up to (i + 1) << k. A free page belongs to
 * one free block, recorded at the largest order its neighbours allow. Allocation splits larger
 * blocks downwards, freeing merges buddies upwards, and resizing uses the same two steps to add or
 * withdraw pages at the end.
 */
#include "tree_store/page_store/buddy_allocator.h"

#include <algorithm>
#include <bit>

#include "tree_store/page_store/base.h"

namespace vost {

namespace {
// The largest order whose block fits the capacity: 1000 has bit width 10, so order 9. This also
// keeps capacity >> k at least 1 for every order in use.
std::uint8_t max_order_for(std::uint32_t capacity) {
    return static_cast<std::uint8_t>(std::min<int>(std::bit_width(capacity) - 1, MAX_ORDER));
}
std::uint8_t ctz_order(std::uint32_t a, std::uint8_t max) {
    // The largest order at which a block may start at page a. Page 0 is aligned for every order,
    // and countr_zero would report 32 for it.
    return a == 0 ? max : static_cast<std::uint8_t>(std::min<int>(std::countr_zero(a), max));
}
}  // namespace

BuddyAllocator::BuddyAllocator(std::uint32_t num_pages, std::uint32_t capacity) {
    VOST_ASSERT(capacity > 0, "buddy allocator needs a capacity");
    VOST_ASSERT(num_pages <= capacity, "region larger than its capacity");
    max_order_ = max_order_for(capacity);
    for (std::uint8_t k = 0; k <= max_order_; ++k) {
        // A new tree bitmap has every bit set, so no page is free until the loop below releases
        // it, and pages past num_pages stay unavailable.
        free_.emplace_back(capacity >> k);
        allocated_.emplace_back(capacity >> k);
    }
    std::uint32_t g = 0;
    for (int k = max_order_; k >= 0; --k) {
        // Covers the pages greedily from the largest order down, which keeps g a multiple of 1 <<
        // k. With capacity 16 and 13 pages, the free blocks start at 0 (order 3), 8 (order 2) and
        // 12 (order 0).
        while (std::uint64_t{g} + (std::uint64_t{1} << k) <= num_pages) {
            free_[k].clear(g >> k);
            g += 1u << k;
        }
    }
    VOST_ASSERT(g == num_pages, "buddy allocator cover");
    num_pages_ = num_pages;
}

// Changes the free bitmaps only; alloc records the result. Passing the maximum order ends the
// recursion, and nothing has been modified by then.
std::optional<std::uint32_t> BuddyAllocator::alloc_order(std::uint8_t order) {
    if (order > max_order_) return std::nullopt;
    if (auto i = free_[order].find_first_unset()) {
        free_[order].set(*i);
        return i;
    }
    auto upper = alloc_order(static_cast<std::uint8_t>(order + 1));
    if (!upper) return std::nullopt;
    // The larger block was already marked taken by the recursive call. Its right half becomes free
    // at this order and its left half is returned, so 8 free pages asked for one page yield page 0
    // and leave free blocks at 1, 2 and 4.
    free_[order].clear(2 * *upper + 1);
    return 2 * *upper;
}

std::optional<std::uint32_t> BuddyAllocator::alloc(std::uint8_t order) {
    auto i = alloc_order(order);
    if (i) allocated_[order].set(*i);
    return i;
}

// Removes one given block from the free space, splitting whichever free block contains it. The
// assertion fires when no order up to the maximum has a free block around it.
void BuddyAllocator::take_block(std::uint32_t index, std::uint8_t order) {
    VOST_ASSERT(order <= max_order_, "block not inside a free block");
    if (free_[order].get(index)) {
        // Takes the parent first, then gives back the half that was not wanted. Taking page 5 out
        // of 8 free pages leaves pages 0-3, 6-7 and 4 free.
        take_block(index >> 1, static_cast<std::uint8_t>(order + 1));
        free_[order].clear(index ^ 1);
    } else {
        free_[order].set(index);
    }
}

// Marks a block at a known position as allocated, where alloc picks the position itself.
void BuddyAllocator::record_alloc(std::uint32_t index, std::uint8_t order) {
    VOST_ASSERT(order <= max_order_, "order above max_order");
    allocated_[order].set(index);
    take_block(index, order);
}

void BuddyAllocator::free_inner(std::uint32_t index, std::uint8_t order) {
    for (std::uint8_t k = order; k < max_order_; ++k) {
        std::uint32_t buddy = index ^ 1;
        // A set bit means the buddy is allocated, split or past the end of the region, so merging
        // stops and the block is recorded at this order.
        if (free_[k].get(buddy)) {
            free_[k].clear(index);
            return;
        }
        // The free buddy is absorbed: its own entry must go, or its pages would be counted as free
        // at two orders.
        free_[k].set(buddy);
        index >>= 1;
    }
    free_[max_order_].clear(index);
}

// Index and order must be those the block was allocated with, since the allocated bit is kept per
// order.
void BuddyAllocator::record_free(std::uint32_t index, std::uint8_t order) {
    VOST_ASSERT(order <= max_order_, "order above max_order");
    allocated_[order].clear(index);
    free_inner(index, order);
}

void BuddyAllocator::resize(std::uint32_t new_pages) {
    VOST_ASSERT(new_pages <= capacity(), "resize beyond capacity");
    std::uint32_t n = num_pages_;
    if (new_pages > n) {
        // Climbs while alignment limits the block size, then descends while the remaining length
        // does. Growing from 5 to 14 pages adds blocks at 5 (1 page), 6 (2), 8 (4) and 12 (2).
        std::uint32_t a = n;
        for (std::uint8_t o = ctz_order(a, max_order_);
             o < max_order_ && std::uint64_t{a} + (1u << o) <= new_pages && a < new_pages;
             o = ctz_order(a, max_order_)) {
            // Releasing through free_inner lets new pages merge with a free tail that was already
            // there.
            free_inner(a >> o, o);
            a += 1u << o;
        }
        for (int k = max_order_; k >= 0; --k)
            while (std::uint64_t{a} + (std::uint64_t{1} << k) <= new_pages) {
                free_inner(a >> k, static_cast<std::uint8_t>(k));
                a += 1u << k;
            }
        VOST_ASSERT(a == new_pages, "buddy grow cover");
    } else if (new_pages < n) {
        // The pages being cut off must all be free, or take_block asserts. Because buddies are
        // merged, each piece lies within a single free block. Shrinking 8 free pages to 6 takes
        // block 3 of order 1 and leaves 0-3 and 4-5 free.
        std::uint32_t c = new_pages;
        for (std::uint8_t o = ctz_order(c, max_order_); o < max_order_ && std::uint64_t{c} + (1u << o) <= n && c < n;
             o = ctz_order(c, max_order_)) {
            take_block(c >> o, o);
            c += 1u << o;
        }
        for (int k = max_order_; k >= 0; --k)
            while (std::uint64_t{c} + (std::uint64_t{1} << k) <= n) {
                take_block(c >> k, static_cast<std::uint8_t>(k));
                c += 1u << k;
            }
        VOST_ASSERT(c == n, "buddy shrink cover");
    }
    num_pages_ = new_pages;
}

// Any order up to the result can be allocated by splitting; an empty result means no page is free.
std::optional<std::uint8_t> BuddyAllocator::highest_free_order() const {
    for (int k = max_order_; k >= 0; --k)
        if (free_[k].any_unset()) return static_cast<std::uint8_t>(k);
    return std::nullopt;
}

// True only for a block recorded as free at exactly this order; one lying within a larger free
// block gives false, which is_inside_free covers.
bool BuddyAllocator::is_free_at(std::uint32_t index, std::uint8_t order) const {
    return order <= max_order_ && index < free_[order].len() && !free_[order].get(index);
}

bool BuddyAllocator::is_allocated(std::uint32_t index, std::uint8_t order) const {
    return order <= max_order_ && index < allocated_[order].len() && allocated_[order].get(index);
}

bool BuddyAllocator::is_inside_free(std::uint32_t index, std::uint8_t order) const {
    // Computes the block's end in 64 bits, so a large index cannot wrap past the region check.
    if (order > max_order_ || ((std::uint64_t{index} + 1) << order) > num_pages_) return false;
    for (std::uint8_t k = order; k <= max_order_; ++k)
        if (is_free_at(index >> (k - order), k)) return true;
    return false;
}

std::uint32_t BuddyAllocator::trailing_free_pages() const {
    std::uint32_t tail = 0;
    // Signed and wider than a page number, so that it can reach -1 when the whole region is free.
    std::int64_t page = static_cast<std::int64_t>(num_pages_) - 1;
    while (page >= 0) {
        std::optional<std::uint8_t> found;
        std::uint32_t idx = static_cast<std::uint32_t>(page);
        // Looks for the free block that contains this page, halving the index at each order. For
        // 13 free pages the walk finds blocks of 1, 4 and 8 pages and returns 13.
        for (std::uint8_t k = 0; k <= max_order_; ++k, idx >>= 1)
            if (!free_[k].get(idx)) {
                found = k;
                break;
            }
        if (!found) break;
        std::uint32_t block_start = (static_cast<std::uint32_t>(page) >> *found) << *found;
        tail += static_cast<std::uint32_t>(page) - block_start + 1;
        page = static_cast<std::int64_t>(block_start) - 1;
    }
    return tail;
}

std::uint32_t BuddyAllocator::count_free_pages() const {
    std::uint64_t n = 0;
    for (std::uint8_t k = 0; k <= max_order_; ++k)
        for (std::uint32_t i = 0; i < free_[k].len(); ++i)
            if (!free_[k].get(i)) n += std::uint64_t{1} << k;
    return static_cast<std::uint32_t>(n);
}

std::vector<std::uint8_t> BuddyAllocator::to_bytes() const {
    std::size_t m1 = std::size_t{max_order_} + 1;
    // An 8-byte header, then 2 * m1 end offsets of 4 bytes each: the free bitmaps by order, then
    // the allocated ones. Header bytes 1 to 3 stay zero.
    std::vector<std::uint8_t> out(8 + 8 * m1, 0);
    out[0] = max_order_;
    put_u32(out.data() + 4, num_pages_);
    std::size_t written = 0;
    auto record_end = [&] {
        VOST_ASSERT(out.size() <= UINT32_MAX, "allocator state too large");
        // The offset counts from the start of the encoding and is also where the next bitmap
        // begins.
        put_u32(out.data() + 8 + 4 * written, static_cast<std::uint32_t>(out.size()));
        ++written;
    };
    for (auto& f : free_) {
        f.append_to(out);
        record_end();
    }
    for (auto& a : allocated_) {
        a.append_to(out);
        record_end();
    }
    VOST_ASSERT(written == 2 * m1, "allocator offsets");
    return out;
}

Result<BuddyAllocator> BuddyAllocator::from_bytes(std::span<const std::uint8_t> in) {
    auto bad = [](const char* what) { return std::unexpected(StoreError::corrupted(what)); };
    if (in.size() < 8) return bad("allocator state truncated");
    BuddyAllocator b;
    b.max_order_ = in[0];
    // Bounds the order before it sizes the offset table.
    if (b.max_order_ > MAX_ORDER) return bad("allocator state has a bad max order");
    b.num_pages_ = get_u32(in.data() + 4);
    std::size_t m1 = std::size_t{b.max_order_} + 1;
    std::size_t start = 8 + 8 * m1;
    if (in.size() < start) return bad("allocator state truncated");
    for (std::size_t i = 0; i < 2 * m1; ++i) {
        std::size_t end = get_u32(in.data() + 8 + 4 * i);
        if (end < start || end > in.size()) return bad("allocator state offset out of range");
        auto piece = in.subspan(start, end - start);
        // The first m1 pieces are free bitmaps and the rest are allocated ones, in the order
        // to_bytes writes them.
        if (i < m1) {
            auto t = TreeBitmap::from_bytes(piece);
            if (!t) return std::unexpected(t.error());
            b.free_.push_back(std::move(*t));
        } else {
            auto f = FlatBitmap::from_bytes(piece);
            if (!f) return std::unexpected(f.error());
            b.allocated_.push_back(std::move(*f));
        }
        start = end;
    }
    // The capacity is not stored by itself; it is the length of the order 0 bitmap, which the loop
    // above has filled.
    std::uint32_t cap = b.allocated_[0].len();
    if (cap == 0 || !std::has_single_bit(cap) || cap > MAX_PAGES_PER_REGION || b.num_pages_ > cap ||
        max_order_for(cap) != b.max_order_)
        return bad("allocator state has a bad capacity");
    // Each order must have half as many blocks as the one below, so an index shifted between
    // orders stays in range.
    for (std::size_t k = 0; k < m1; ++k)
        if (b.allocated_[k].len() != (cap >> k) || b.free_[k].len() != (cap >> k))
            return bad("allocator state bitmaps disagree with its capacity");
    return b;
}

}  // namespace vost
