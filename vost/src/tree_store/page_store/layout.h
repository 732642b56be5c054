// Division of the database file into regions.
//
// File = header page, then full regions, then at most one trailing region. Region r starts at
// page_size + r * region_bytes; each region is header_pages of allocator state followed by its
// data pages. Length = page_size + sum over regions of (header_pages + data pages) * page_size.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"

namespace vost {

struct RegionLayout {
    std::uint32_t num_pages = 0;  // data pages
    std::uint32_t header_pages = 0;
    std::uint32_t page_size = 0;

    std::uint64_t len() const { return (std::uint64_t{header_pages} + num_pages) * page_size; }
    bool operator==(const RegionLayout&) const = default;
};

struct DbLayout {
    RegionLayout full_region;
    std::uint32_t num_full_regions = 0;
    std::optional<RegionLayout> trailing_region;

    std::uint32_t num_regions() const { return num_full_regions + (trailing_region ? 1 : 0); }
    RegionLayout region_layout(std::uint32_t r) const;
    std::uint64_t len() const;

    // Layout for at least `desired_usable_bytes` of data pages.
    static DbLayout calculate(std::uint64_t desired_usable_bytes, std::uint32_t page_capacity, std::uint32_t page_size);
    // Layout implied by a file's length (repair); a short rest is ignored.
    static Result<DbLayout> from_file_length(std::uint64_t file_len, std::uint32_t header_pages,
                                             std::uint32_t page_capacity, std::uint32_t page_size);
    // Larger layout that leaves room for a block of `requested_bytes`.
    DbLayout grown_for(std::uint64_t requested_bytes) const;
    // Layout with `pages` data pages removed from the last region.
    DbLayout shrunk_by(std::uint32_t pages) const;

    bool operator==(const DbLayout&) const = default;
};

}  // namespace vost
