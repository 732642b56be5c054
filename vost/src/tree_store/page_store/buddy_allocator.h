// Buddy allocator of one region: aligned blocks of 2^k data pages, 0 <= k <= max_order.
//
// Encoding (m = max_order): u8 m, 3 zero bytes, u32 num_pages, (m+1) u32 end offsets of the free
// TreeBitmaps, (m+1) u32 end offsets of the allocated FlatBitmaps (all measured from the start of
// the encoding), then the free bitmaps of order 0..m and the allocated bitmaps of order 0..m.
// A free block is recorded only at its own order: clear in free[k], its halves set in free[k-1].
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "tree_store/page_store/bitmap.h"

namespace vost {

class BuddyAllocator {
  public:
    BuddyAllocator(std::uint32_t num_pages, std::uint32_t capacity);

    std::optional<std::uint32_t> alloc(std::uint8_t order);
    std::optional<std::uint32_t> alloc_order(std::uint8_t order);
    void record_alloc(std::uint32_t index, std::uint8_t order);
    void take_block(std::uint32_t index, std::uint8_t order);
    void record_free(std::uint32_t index, std::uint8_t order);
    void free_inner(std::uint32_t index, std::uint8_t order);
    void resize(std::uint32_t new_pages);
    std::optional<std::uint8_t> highest_free_order() const;

    // Whether the block is free as a whole at exactly this order.
    bool is_free_at(std::uint32_t index, std::uint8_t order) const;
    bool is_allocated(std::uint32_t index, std::uint8_t order) const;
    // Whether the block lies inside a free block, so that record_alloc may take it.
    bool is_inside_free(std::uint32_t index, std::uint8_t order) const;
    // Pages at the end of the region that are free, found by walking back block by block.
    std::uint32_t trailing_free_pages() const;
    std::uint32_t count_free_pages() const;

    std::uint32_t len() const { return num_pages_; }
    std::uint32_t capacity() const { return allocated_[0].len(); }
    std::uint8_t get_max_order() const { return max_order_; }

    std::vector<std::uint8_t> to_bytes() const;
    static Result<BuddyAllocator> from_bytes(std::span<const std::uint8_t> in);

    bool operator==(const BuddyAllocator&) const = default;

  private:
    BuddyAllocator() = default;
    std::vector<FlatBitmap> allocated_;
    std::vector<TreeBitmap> free_;
    std::uint32_t num_pages_ = 0;
    std::uint8_t max_order_ = 0;
};

}  // namespace vost
