// XXH3, 128-bit variant, seed 0 and the default secret. Checksums are stored as 16 little-endian
// bytes of high64 * 2^64 + low64, so the low half comes first.
#pragma once

#include <cstdint>
#include <span>

namespace vost {

struct Hash128 {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const Hash128&) const = default;
};

Hash128 xxh3_128(std::span<const std::uint8_t> data);

}  // namespace vost
