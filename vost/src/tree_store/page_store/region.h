// Region-level allocation: the region tracker and the per-region buddy allocators.
//
// RegionTracker encoding: u32 N (21 orders), u32 B (length of one TreeBitmap encoding), then N
// TreeBitmap encodings of B bytes, order 0 first. Tracker bit r of order k clear = region r may
// hold a free block of order k; set = it holds none or does not exist.
// Region header (format 2): u8 version 1, 3 reserved bytes, u32 n, n bytes of BuddyAllocator
// encoding; the rest of the header pages is unused.
// Nothing here is thread-safe: the page store owns it under its state mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "tree_store/page_store/base.h"
#include "tree_store/page_store/bitmap.h"
#include "tree_store/page_store/buddy_allocator.h"
#include "tree_store/page_store/layout.h"

namespace vost {

inline constexpr std::uint32_t TRACKER_ORDERS = MAX_ORDER + 1;
inline constexpr std::uint32_t MIN_TRACKED_REGIONS = 1000;

class RegionTracker {
  public:
    RegionTracker(std::uint32_t regions);

    void mark_free(std::uint8_t order, std::uint32_t region);  // clears orders 0..order
    void mark_full(std::uint8_t order, std::uint32_t region);  // sets orders order..20
    std::optional<std::uint32_t> find_free(std::uint8_t order) const;
    std::uint32_t len() const { return order_trackers_[0].len(); }
    std::uint32_t capacity() const { return order_trackers_[0].capacity(); }
    // Rebuilds with twice the capacity, keeping every clear bit.
    void expand();
    const TreeBitmap& order_tracker(std::uint8_t order) const { return order_trackers_[order]; }

    std::vector<std::uint8_t> to_bytes() const;
    static Result<RegionTracker> from_bytes(std::span<const std::uint8_t> in);
    bool operator==(const RegionTracker&) const = default;

  private:
    RegionTracker() = default;
    std::vector<TreeBitmap> order_trackers_;
};

struct RegionHeader {
    static constexpr std::uint8_t VERSION = 1;
    static std::uint32_t size_for(std::uint32_t page_size, std::uint32_t capacity);
    // Fills the start of the header pages; the buffer must have room.
    static void encode(const BuddyAllocator& alloc, std::span<std::uint8_t> out);
    static Result<BuddyAllocator> decode(std::span<const std::uint8_t> in);
};

class RegionAllocators {
  public:
    static RegionAllocators new_for_layout(const DbLayout& layout);
    RegionAllocators(RegionTracker tracker, std::vector<BuddyAllocator> regions)
        : tracker_(std::move(tracker)), regions_(std::move(regions)) {}

    std::optional<PageAddress> allocate(std::uint8_t order);
    void resize(const DbLayout& layout);
    // Frees a page and announces its region as possibly free at orders 0..order.
    void free(PageAddress page);

    RegionTracker& tracker() { return tracker_; }
    const RegionTracker& tracker() const { return tracker_; }
    std::vector<BuddyAllocator>& regions() { return regions_; }
    const std::vector<BuddyAllocator>& regions() const { return regions_; }
    bool operator==(const RegionAllocators&) const = default;

  private:
    RegionTracker tracker_;
    std::vector<BuddyAllocator> regions_;
};

}  // namespace vost
