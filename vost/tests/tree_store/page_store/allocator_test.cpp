// Buddy allocator, region allocators and layouts: the documented cases and a model check under
// random allocation and free sequences.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "tree_store/page_store/buddy_allocator.h"
#include "tree_store/page_store/layout.h"
#include "tree_store/page_store/region.h"

namespace vost {

TEST(BuddyAllocator, SplitKeepsLowerHalfAndMergesBack) {
    BuddyAllocator a(6, 8);
    EXPECT_TRUE(a.is_free_at(0, 2));
    EXPECT_TRUE(a.is_free_at(2, 1));
    EXPECT_EQ(a.alloc_order(0), 4u);
    EXPECT_TRUE(a.is_free_at(5, 0));
    EXPECT_EQ(a.alloc(0), 5u);
    EXPECT_EQ(a.alloc(0), 0u);  // splits the order-2 block, keeping its lower half
    EXPECT_TRUE(a.is_free_at(1, 0));
    EXPECT_TRUE(a.is_free_at(1, 1));
    a.record_free(0, 0);
    EXPECT_TRUE(a.is_free_at(0, 2));  // merged back up
    a.record_free(5, 0);
    a.free_inner(4, 0);
    EXPECT_EQ(a, BuddyAllocator(6, 8));
    EXPECT_EQ(a.highest_free_order(), 2);
}

TEST(BuddyAllocator, ResizeGrowsAndShrinksTheFreeTail) {
    BuddyAllocator a(6, 8);
    a.resize(8);
    EXPECT_TRUE(a.is_free_at(0, 3));
    EXPECT_EQ(a, BuddyAllocator(8, 8));
    a.resize(6);
    EXPECT_EQ(a, BuddyAllocator(6, 8));
    a.resize(1);
    EXPECT_EQ(a, BuddyAllocator(1, 8));
    a.resize(7);
    EXPECT_EQ(a, BuddyAllocator(7, 8));
    EXPECT_EQ(a.trailing_free_pages(), 7u);
    EXPECT_EQ(a.alloc(0), 6u);  // the smallest fitting block is the last page
    EXPECT_EQ(a.trailing_free_pages(), 0u);
    a.record_free(6, 0);
    EXPECT_EQ(a.alloc(2), 0u);
    EXPECT_EQ(a.trailing_free_pages(), 3u);
}

// Model: which pages are handed out. Every block returned must be aligned, inside the region and
// made of free pages; the free count must match; freeing everything restores a fresh allocator.
TEST(BuddyAllocator, AgreesWithAPageModelUnderRandomUse) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        const std::uint32_t cap = 256;
        std::uint32_t pages = 100 + seed * 20;
        BuddyAllocator a(pages, cap);
        std::vector<bool> used(cap, false);
        std::map<std::pair<std::uint32_t, std::uint8_t>, bool> live;
        std::uint32_t used_pages = 0;
        for (int step = 0; step < 3000; ++step) {
            if (live.empty() || rng() % 3 != 0) {
                std::uint8_t k = static_cast<std::uint8_t>(rng() % 5);
                auto idx = a.alloc(k);
                if (!idx) continue;
                std::uint32_t first = *idx << k;
                ASSERT_LE(first + (1u << k), a.len());
                for (std::uint32_t p = first; p < first + (1u << k); ++p) {
                    ASSERT_FALSE(used[p]) << "page " << p << " handed out twice";
                    used[p] = true;
                }
                used_pages += 1u << k;
                live[{*idx, k}] = true;
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                auto [idx, k] = it->first;
                ASSERT_TRUE(a.is_allocated(idx, k));
                a.record_free(idx, k);
                for (std::uint32_t p = idx << k; p < (idx << k) + (1u << k); ++p) used[p] = false;
                used_pages -= 1u << k;
                live.erase(it);
            }
            ASSERT_EQ(a.count_free_pages(), a.len() - used_pages);
            if (step % 500 == 0) {
                ASSERT_EQ(*BuddyAllocator::from_bytes(a.to_bytes()), a);
                // Grow and shrink the free tail while blocks are live.
                std::uint32_t top = 0;
                for (std::uint32_t p = 0; p < cap; ++p)
                    if (used[p]) top = p + 1;
                std::uint32_t tail_start = a.len() - a.trailing_free_pages();
                ASSERT_GE(tail_start, top);
                a.resize(std::max(top, tail_start));
                a.resize(cap);
            }
        }
        for (auto& [key, _] : live) a.record_free(key.first, key.second);
        ASSERT_EQ(a, BuddyAllocator(cap, cap));
    }
}

TEST(RegionAllocators, TrackerMarksFullRegionsAndFreesLowOrders) {
    DbLayout layout;
    layout.full_region = RegionLayout{8, 1, 4096};
    layout.num_full_regions = 2;
    layout.trailing_region = RegionLayout{3, 1, 4096};
    auto ra = RegionAllocators::new_for_layout(layout);
    // Region 0 serves order 3 (whole region); the next order-3 request skips to region 1.
    EXPECT_EQ(ra.allocate(3), (PageAddress{0, 0, 3}));
    EXPECT_EQ(ra.allocate(3), (PageAddress{1, 0, 3}));
    // Region 2 has only 3 pages: no order-3 block, so orders 3..20 are marked full for it.
    EXPECT_EQ(ra.allocate(3), std::nullopt);
    for (int k = 3; k <= 20; ++k) EXPECT_TRUE(ra.tracker().order_tracker(k).get(2)) << k;
    EXPECT_FALSE(ra.tracker().order_tracker(2).get(2));
    EXPECT_TRUE(ra.tracker().order_tracker(3).get(0));
    EXPECT_EQ(ra.allocate(1), (PageAddress{2, 0, 1}));
    // Freeing an order-2 page of region 0 clears only orders 0..2 for it.
    auto p = ra.allocate(0);  // region 0 is full at every order: it is marked and skipped
    EXPECT_EQ(p, (PageAddress{2, 2, 0}));
    ra.regions()[0].record_free(0, 3);
    (void)ra.regions()[0].alloc(2);
    ra.free(PageAddress{0, 0, 2});
    for (int k = 0; k <= 2; ++k) EXPECT_FALSE(ra.tracker().order_tracker(k).get(0)) << k;
    EXPECT_TRUE(ra.tracker().order_tracker(3).get(0));
}

TEST(RegionAllocators, ThousandAndFirstRegionDoublesTheTracker) {
    DbLayout small;
    small.full_region = RegionLayout{4, 1, 512};
    small.num_full_regions = 1000;
    auto ra = RegionAllocators::new_for_layout(small);
    EXPECT_EQ(ra.tracker().len(), 1000u);
    ra.tracker().mark_full(0, 5);
    DbLayout big = small;
    big.num_full_regions = 1001;
    ra.resize(big);
    EXPECT_EQ(ra.tracker().len(), 2048u);
    EXPECT_EQ(ra.regions().size(), 1001u);
    EXPECT_FALSE(ra.tracker().order_tracker(0).get(1000));
    EXPECT_TRUE(ra.tracker().order_tracker(0).get(5));   // kept set
    EXPECT_FALSE(ra.tracker().order_tracker(2).get(4));  // kept clear
    EXPECT_TRUE(ra.tracker().order_tracker(0).get(1500));
    ra.resize(small);
    EXPECT_EQ(ra.regions().size(), 1000u);
    for (int k = 0; k <= 20; ++k) EXPECT_TRUE(ra.tracker().order_tracker(k).get(1000));
}

TEST(Layout, CalculateFromLengthAndGrowth) {
    auto l = DbLayout::calculate(1052672, 1u << 20, 4096);
    EXPECT_EQ(l.num_full_regions, 0u);
    ASSERT_TRUE(l.trailing_region);
    EXPECT_EQ(l.trailing_region->num_pages, 257u);
    EXPECT_EQ(l.trailing_region->header_pages, 130u);
    EXPECT_EQ(l.len(), 1589248u);

    const std::uint32_t h = 130, ps = 4096;
    std::uint64_t base = ps + std::uint64_t{h + (1u << 20)} * ps;  // one full region
    auto none = DbLayout::from_file_length(base + std::uint64_t{ps} * h + ps - 1, h, 1u << 20, ps);
    EXPECT_FALSE(none->trailing_region);
    EXPECT_EQ(none->num_full_regions, 1u);
    auto one = DbLayout::from_file_length(base + std::uint64_t{ps} * (h + 1), h, 1u << 20, ps);
    ASSERT_TRUE(one->trailing_region);
    EXPECT_EQ(one->trailing_region->num_pages, 1u);

    // Only a trailing region: growth at least doubles the data area.
    auto g = l.grown_for(4096);
    EXPECT_EQ(g.trailing_region->num_pages, 514u);
    // With full regions, growth adds whole regions.
    DbLayout r;
    r.full_region = RegionLayout{16, 1, 4096};
    r.num_full_regions = 2;
    r.trailing_region = RegionLayout{15, 1, 4096};
    auto g2 = r.grown_for(4096 * 2);  // 2q >= (c - f) * P: two more regions' worth
    EXPECT_EQ(g2.num_full_regions, 4u);
    EXPECT_FALSE(g2.trailing_region);
    r.trailing_region = RegionLayout{4, 1, 4096};
    auto g3 = r.grown_for(4096);
    EXPECT_EQ(g3.num_full_regions, 3u);
    EXPECT_FALSE(g3.trailing_region);
}

TEST(Layout, ShrinkByPages) {
    DbLayout r;
    r.full_region = RegionLayout{16, 1, 4096};
    r.num_full_regions = 2;
    auto s = r.shrunk_by(6);
    EXPECT_EQ(s.num_full_regions, 1u);
    EXPECT_EQ(s.trailing_region->num_pages, 10u);
    auto s2 = s.shrunk_by(10);
    EXPECT_FALSE(s2.trailing_region);
    EXPECT_EQ(s2.num_full_regions, 1u);
    EXPECT_EQ(r.shrunk_by(16).num_regions(), 1u);
}

}  // namespace vost
