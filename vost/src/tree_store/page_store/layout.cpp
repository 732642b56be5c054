/*
 * Computes how many full regions and what trailing region a file has, starting from a wanted data
 * size, from a file length, or from an existing layout that must grow or shrink. Growing picks a
 * new data size and passes it to calculate, while shrinking edits a copy, so an existing layout is
 * never modified. Sizes are computed in 64 bits and narrowed to 32 only after a range check.
 */
#include "tree_store/page_store/layout.h"

#include <algorithm>

#include "tree_store/page_store/region.h"

namespace vost {

namespace {
// Rounds up, so 5000 bytes in 4096-byte pages give 2; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
}  // namespace

RegionLayout DbLayout::region_layout(std::uint32_t r) const {
    if (r < num_full_regions) return full_region;
    VOST_ASSERT(trailing_region && r == num_full_regions, "region beyond the layout");
    return *trailing_region;
}

std::uint64_t DbLayout::len() const {
    std::uint64_t n = std::uint64_t{full_region.page_size} + std::uint64_t{num_full_regions} * full_region.len();
    if (trailing_region) n += trailing_region->len();
    return n;
}

DbLayout DbLayout::calculate(std::uint64_t desired, std::uint32_t capacity, std::uint32_t page_size) {
    // The header is sized for full capacity even in a short trailing region, so that region can
    // later fill up without moving its data pages.
    std::uint32_t h = RegionHeader::size_for(page_size, capacity);
    std::uint64_t region_data = std::uint64_t{capacity} * page_size;
    DbLayout l;
    l.full_region = RegionLayout{capacity, h, page_size};
    if (region_data >= desired) {
        std::uint64_t pages = ceil_div(desired, page_size);
        VOST_ASSERT(pages <= UINT32_MAX, "trailing region too large");
        l.num_full_regions = 0;
        l.trailing_region = RegionLayout{static_cast<std::uint32_t>(pages), h, page_size};
        return l;
    }
    std::uint64_t full = desired / region_data;
    VOST_ASSERT(full <= UINT32_MAX, "too many regions");
    l.num_full_regions = static_cast<std::uint32_t>(full);
    std::uint64_t rest = desired % region_data;
    if (rest != 0)
        l.trailing_region = RegionLayout{static_cast<std::uint32_t>(ceil_div(rest, page_size)), h, page_size};
    return l;
}

Result<DbLayout> DbLayout::from_file_length(std::uint64_t file_len, std::uint32_t header_pages, std::uint32_t capacity,
                                            std::uint32_t page_size) {
    DbLayout l;
    l.full_region = RegionLayout{capacity, header_pages, page_size};
    std::uint64_t region_bytes = l.full_region.len();
    // Both tests come first because the code below subtracts page_size and divides by
    // region_bytes.
    if (file_len < page_size || region_bytes == 0)
        return std::unexpected(StoreError::corrupted("file is shorter than its header page"));
    std::uint64_t full = (file_len - page_size) / region_bytes;
    if (full > UINT32_MAX) return std::unexpected(StoreError::corrupted("file has too many regions"));
    l.num_full_regions = static_cast<std::uint32_t>(full);
    std::uint64_t rest = (file_len - page_size) % region_bytes;
    // A rest counts only if it holds the region header plus one data page. With one header page, a
    // rest of 5 pages gives 4 data pages and a rest of 1 page gives none.
    if (rest >= std::uint64_t{page_size} * (std::uint64_t{header_pages} + 1)) {
        std::uint64_t data = (rest - std::uint64_t{header_pages} * page_size) / page_size;
        // rest < region_bytes, so data < capacity ("data_pages < region_max_data_pages_u32").
        VOST_ASSERT(data > 0 && data < capacity, "data_pages < region_max_data_pages_u32");
        l.trailing_region = RegionLayout{static_cast<std::uint32_t>(data), header_pages, page_size};
    }
    return l;
}

DbLayout DbLayout::grown_for(std::uint64_t q) const {
    std::uint32_t c = full_region.num_pages;
    std::uint64_t p = full_region.page_size;
    std::uint64_t f = trailing_region ? trailing_region->num_pages : 0;
    std::uint64_t desired;
    if (num_full_regions == 0) {
        desired = std::max(2 * f * p, f * p + 2 * q);
    } else {
        // With c = 1000, f = 600 and one full region, a request of 200 pages gives 3 regions
        // because 400 >= 400, while 199 pages only fills up the trailing region, giving 2.
        std::uint64_t regions = num_full_regions + ((f > 0 && 2 * q >= (c - f) * p) ? 2 : 1);
        desired = regions * c * p;
    }
    DbLayout n = calculate(desired, c, full_region.page_size);
    VOST_ASSERT(n.len() >= len(), "grown layout is shorter");
    return n;
}

DbLayout DbLayout::shrunk_by(std::uint32_t pages) const {
    DbLayout n = *this;
    if (trailing_region) {
        VOST_ASSERT(trailing_region->num_pages >= pages, "shrink below zero");
        n.trailing_region->num_pages -= pages;
        if (n.trailing_region->num_pages == 0) n.trailing_region.reset();
    } else {
        VOST_ASSERT(num_full_regions > 0 && full_region.num_pages >= pages, "shrink below zero");
        // The last full region turns into the trailing one: removing 300 of 1000 pages leaves a
        // trailing region of 700, and removing all 1000 leaves none.
        n.num_full_regions -= 1;
        if (full_region.num_pages > pages)
            n.trailing_region =
                RegionLayout{full_region.num_pages - pages, full_region.header_pages, full_region.page_size};
    }
    VOST_ASSERT(n.len() <= len(), "shrunk layout is longer");
    return n;
}

}  // namespace vost
