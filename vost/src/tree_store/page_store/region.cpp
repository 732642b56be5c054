/*
 * Tracks which regions may have free blocks of each order and hands out pages from the per-region
 * buddy allocators. Allocation asks the tracker for a candidate region, tries that region's
 * allocator, and corrects the tracker when the attempt fails, so a clear tracker bit is a hint and
 * not a promise. Growing or shrinking the layout has to change the allocator list and the tracker
 * together, because a clear bit for a region without an allocator trips an assertion. The encoders
 * and decoders turn the same state into bytes and back, with lengths checked before data is read.
 */
#include "tree_store/page_store/region.h"

#include <algorithm>

namespace vost {

RegionTracker::RegionTracker(std::uint32_t regions) {
    for (std::uint32_t k = 0; k < TRACKER_ORDERS; ++k) order_trackers_.emplace_back(regions);
}

// A free block can be split to serve smaller requests, so order 3 clears bits 0 to 3. Larger
// orders keep their bits.
void RegionTracker::mark_free(std::uint8_t order, std::uint32_t region) {
    VOST_ASSERT(order < TRACKER_ORDERS, "order above the tracker");
    for (std::uint32_t k = 0; k <= order; ++k) order_trackers_[k].clear(region);
}

// The reverse of mark_free: a region that cannot supply order 3 cannot supply anything larger, so
// bits 3 to 20 are set and 0 to 2 stay as they are.
void RegionTracker::mark_full(std::uint8_t order, std::uint32_t region) {
    VOST_ASSERT(order < TRACKER_ORDERS, "order above the tracker");
    for (std::uint32_t k = order; k < TRACKER_ORDERS; ++k) order_trackers_[k].set(region);
}

std::optional<std::uint32_t> RegionTracker::find_free(std::uint8_t order) const {
    VOST_ASSERT(order < TRACKER_ORDERS, "order above the tracker");
    return order_trackers_[order].find_first_unset();
}

// Copies just the clear bits, which relies on a fresh TreeBitmap starting with all bits set: the
// added regions then read as full until mark_free announces them.
void RegionTracker::expand() {
    std::uint32_t new_cap = 2 * capacity();
    for (auto& t : order_trackers_) {
        TreeBitmap bigger(new_cap);
        for (std::uint32_t i = 0; i < t.len(); ++i)
            if (!t.get(i)) bigger.clear(i);
        t = std::move(bigger);
    }
}

std::vector<std::uint8_t> RegionTracker::to_bytes() const {
    std::vector<std::uint8_t> out(8);
    put_u32(out.data(), static_cast<std::uint32_t>(order_trackers_.size()));
    std::size_t b = order_trackers_[0].encoded_len();
    VOST_ASSERT(b <= UINT32_MAX, "tracker too large");
    put_u32(out.data() + 4, static_cast<std::uint32_t>(b));
    for (auto& t : order_trackers_) {
        // One length B is stored for all the bitmaps, and from_bytes finds bitmap k at 8 + k * B,
        // so unequal lengths could not be read back.
        VOST_ASSERT(t.encoded_len() == b, "tracker bitmaps differ in size");
        t.append_to(out);
    }
    return out;
}

Result<RegionTracker> RegionTracker::from_bytes(std::span<const std::uint8_t> in) {
    auto bad = [](const char* what) { return std::unexpected(StoreError::corrupted(what)); };
    if (in.size() < 8) return bad("region tracker truncated");
    std::uint32_t n = get_u32(in.data());
    std::uint64_t b = get_u32(in.data() + 4);
    if (n != TRACKER_ORDERS) return bad("region tracker has a bad order count");
    // b is 64 bits wide and n is already known to be 21, so the product cannot wrap. Bytes after
    // the last bitmap are accepted.
    if (8 + n * b > in.size()) return bad("region tracker truncated");
    RegionTracker t;
    for (std::uint32_t k = 0; k < n; ++k) {
        auto bm = TreeBitmap::from_bytes(in.subspan(8 + k * b, b));
        if (!bm) return std::unexpected(bm.error());
        if (k > 0 && bm->len() != t.order_trackers_[0].len()) return bad("region tracker bitmaps differ");
        t.order_trackers_.push_back(std::move(*bm));
    }
    return t;
}

std::uint32_t RegionHeader::size_for(std::uint32_t page_size, std::uint32_t capacity) {
    // Measures the encoding of a full-capacity allocator and adds the 8 fixed bytes, rounded up to
    // whole pages. With 4096-byte pages and a 5000-byte encoding, (5008 + 4095) / 4096 gives 2
    // pages.
    std::uint64_t l = BuddyAllocator(capacity, capacity).to_bytes().size();
    std::uint64_t pages = (l + 8 + page_size - 1) / page_size;
    VOST_ASSERT(pages <= UINT32_MAX, "region header too large");
    return static_cast<std::uint32_t>(pages);
}

// Bytes 1 to 3 and everything after the encoding keep whatever the caller's buffer held.
void RegionHeader::encode(const BuddyAllocator& alloc, std::span<std::uint8_t> out) {
    auto bytes = alloc.to_bytes();
    VOST_ASSERT(bytes.size() <= UINT32_MAX && bytes.size() + 8 <= out.size(), "allocator state too large");
    out[0] = VERSION;
    put_u32(out.data() + 4, static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), out.begin() + 8);
}

Result<BuddyAllocator> RegionHeader::decode(std::span<const std::uint8_t> in) {
    if (in.size() < 8) return std::unexpected(StoreError::corrupted("region header truncated"));
    if (in[0] != VERSION)
        return std::unexpected(StoreError::corrupted("region header has unknown version " + std::to_string(in[0])));
    std::uint64_t n = get_u32(in.data() + 4);
    if (8 + n > in.size()) return std::unexpected(StoreError::corrupted("region header length out of range"));
    return BuddyAllocator::from_bytes(in.subspan(8, n));
}

RegionAllocators RegionAllocators::new_for_layout(const DbLayout& layout) {
    std::uint32_t n = layout.num_regions();
    RegionTracker tracker(std::max(MIN_TRACKED_REGIONS, n));
    std::vector<BuddyAllocator> regions;
    for (std::uint32_t r = 0; r < n; ++r) {
        // Gets the capacity of a full region even when the region is shorter, as the last one may
        // be, so that resize() can grow it later.
        BuddyAllocator a(layout.region_layout(r).num_pages, layout.full_region.num_pages);
        tracker.mark_free(a.get_max_order(), r);
        regions.push_back(std::move(a));
    }
    return RegionAllocators(std::move(tracker), std::move(regions));
}

std::optional<PageAddress> RegionAllocators::allocate(std::uint8_t order) {
    VOST_ASSERT(order < TRACKER_ORDERS, "order above the tracker");
    while (auto r = tracker_.find_free(order)) {
        VOST_ASSERT(*r < regions_.size(), "tracker names a missing region");
        if (auto i = regions_[*r].alloc(order)) return PageAddress{*r, *i, order};
        // The hint was stale. Setting the bit makes the next find_free skip this region, so each
        // failed pass removes one candidate and the loop ends.
        tracker_.mark_full(order, *r);
    }
    return std::nullopt;
}

void RegionAllocators::free(PageAddress page) {
    VOST_ASSERT(page.region < regions_.size(), "freed page in a missing region");
    regions_[page.region].record_free(page.index, page.order);
    tracker_.mark_free(page.order, page.region);
}

void RegionAllocators::resize(const DbLayout& layout) {
    std::uint32_t n = static_cast<std::uint32_t>(regions_.size());
    std::uint32_t n2 = layout.num_regions();
    // The test for zero regions keeps n2 - 1 from wrapping around.
    std::uint32_t last_pages = n2 ? layout.region_layout(n2 - 1).num_pages : 0;
    if (n == n2 && (n == 0 || regions_.back().len() == last_pages)) return;
    if (n2 < n || (n2 == n && regions_.back().len() > last_pages)) {
        // Marking from order 0 sets the bits of all orders, so allocate() cannot be sent to a
        // region that is about to be erased.
        for (std::uint32_t r = n2; r < n; ++r) tracker_.mark_full(0, r);
        regions_.erase(regions_.begin() + n2, regions_.end());
        if (!regions_.empty() && regions_.back().len() > last_pages) regions_.back().resize(last_pages);
        return;
    }
    // Growth can also lengthen an existing region. With full regions of 100 pages, going from 100
    // + 40 to 100 + 100 + 10 grows region 1 by 60 pages and then appends region 2.
    for (std::uint32_t r = 0; r < n2; ++r) {
        std::uint32_t pages = layout.region_layout(r).num_pages;
        if (r < regions_.size()) {
            auto& a = regions_[r];
            VOST_ASSERT(a.len() <= pages, "new region smaller than its allocator");
            if (a.len() < pages) {
                a.resize(pages);
                auto top = a.highest_free_order();
                VOST_ASSERT(top.has_value(), "grown region has no free block");
                tracker_.mark_free(*top, r);
            }
        } else {
            BuddyAllocator a(pages, layout.full_region.num_pages);
            // The bit for r must exist before mark_free touches it. Regions are appended one at a
            // time, so a single doubling is enough.
            if (r >= tracker_.len()) tracker_.expand();
            auto top = a.highest_free_order();
            VOST_ASSERT(top.has_value(), "new region has no free block");
            tracker_.mark_free(*top, r);
            regions_.push_back(std::move(a));
        }
    }
}

}  // namespace vost
