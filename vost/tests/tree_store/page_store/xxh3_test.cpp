#include <gtest/gtest.h>
#include <xxhash.h>

#include <random>
#include <vector>

#include "tree_store/page_store/xxh3.h"

namespace vost {

// Every length up to a few blocks covers each size class and the stripe/block boundaries.
TEST(Xxh3, MatchesReferenceAtEveryLengthClass) {
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> data(4 * 1024 + 300);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (std::size_t n = 0; n <= data.size(); ++n) {
        auto got = xxh3_128(std::span(data.data(), n));
        auto want = XXH3_128bits(data.data(), n);
        ASSERT_EQ(got.low, want.low64) << n;
        ASSERT_EQ(got.high, want.high64) << n;
    }
    std::vector<std::uint8_t> big(1 << 20);
    for (auto& b : big) b = static_cast<std::uint8_t>(rng());
    auto want = XXH3_128bits(big.data(), big.size());
    EXPECT_EQ(xxh3_128(big), (Hash128{want.low64, want.high64}));
}

}  // namespace vost
