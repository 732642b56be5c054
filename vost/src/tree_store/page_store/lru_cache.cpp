#include "tree_store/page_store/lru_cache.h"

namespace vost {

std::size_t OffsetHash::operator()(std::uint64_t x) const noexcept {
    // splitmix64 finaliser: page offsets are multiples of a power of two and need mixing.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
}

}  // namespace vost
