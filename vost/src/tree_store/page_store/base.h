// Page addresses, root records and the per-transaction page tracker.
//
// Packed PageAddress (64 bits): bits 0-19 index, 20-39 region, 40-58 zero, 59-63 order. Decoding
// keeps only the low 20 - order bits of the index. RootRecord (32 bytes): packed address, 128-bit
// checksum (low half first), entry count.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "error.h"
#include "tree_store/page_store/xxh3.h"

namespace vost {

inline constexpr std::uint8_t MAX_ORDER = 20;
inline constexpr std::uint32_t MAX_PAGES_PER_REGION = 1u << MAX_ORDER;

struct PageAddress {
    std::uint32_t region = 0;
    std::uint32_t index = 0;
    std::uint8_t order = 0;

    std::uint64_t to_le() const;
    static PageAddress from_le(std::uint64_t packed);
    // "r{region}.{index}/{order}", as error texts show it.
    std::string to_string() const;
    auto operator<=>(const PageAddress&) const = default;
};

inline std::uint64_t PageAddress::to_le() const {
    return (std::uint64_t{index} & 0xFFFFF) | ((std::uint64_t{region} & 0xFFFFF) << 20) | (std::uint64_t{order} << 59);
}
inline PageAddress PageAddress::from_le(std::uint64_t packed) {
    PageAddress p;
    p.order = static_cast<std::uint8_t>(packed >> 59);
    p.region = static_cast<std::uint32_t>((packed >> 20) & 0xFFFFF);
    // An order above 20 leaves no index bits at all.
    std::uint32_t mask = p.order >= 20 ? 0 : (0xFFFFFu >> p.order);
    p.index = static_cast<std::uint32_t>(packed & 0xFFFFF) & mask;
    return p;
}

struct PageAddressHash {
    std::size_t operator()(const PageAddress& p) const noexcept {
        std::uint64_t x = p.to_le() ^ (std::uint64_t{p.order} << 40);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};

using Checksum = Hash128;

struct RootRecord {
    static constexpr std::size_t SIZE = 32;
    PageAddress root;
    Checksum checksum;
    std::uint64_t length = 0;

    void to_bytes(std::span<std::uint8_t, SIZE> out) const;
    static RootRecord from_bytes(std::span<const std::uint8_t, SIZE> in);
    bool operator==(const RootRecord&) const = default;
};

// Little-endian helpers; callers check bounds before calling. The file format is little-endian
// and so is every host this builds for.
static_assert(std::endian::native == std::endian::little, "vost stores integers little-endian");
inline void put_u16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
inline std::uint16_t get_u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void put_checksum(std::uint8_t* p, Checksum c) {
    put_u64(p, c.low);
    put_u64(p + 8, c.high);
}
inline Checksum get_checksum(const std::uint8_t* p) { return {get_u64(p), get_u64(p + 8)}; }

// A caller-owned record of the pages a transaction allocates: off, open or closed.
class PageTracker {
  public:
    static PageTracker off() { return PageTracker(State::Off); }
    static PageTracker open() { return PageTracker(State::Open); }

    bool is_open() const { return state_ == State::Open; }
    void insert(PageAddress p);
    void remove(PageAddress p);
    std::unordered_set<PageAddress, PageAddressHash> take();

  private:
    enum class State { Off, Open, Closed };
    explicit PageTracker(State s) : state_(s) {}
    State state_;
    std::unordered_set<PageAddress, PageAddressHash> pages_;
};

}  // namespace vost
