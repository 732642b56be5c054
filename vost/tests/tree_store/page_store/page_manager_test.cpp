// Page store over an in-memory file: the new file's bytes, allocation, frees, growth, shrink,
// close and reopen.
#include <gtest/gtest.h>

#include "support/store_fixture.h"

namespace vost {

using test::MemFile;
using test::open_store;

TEST(PageStore, NewFileIsByteExact) {
    auto mem = std::make_shared<MemFile>();
    {
        // The inner scope destroys the store, and so closes it, before the bytes are examined. The
        // expected length is 1 header page + 130 region header pages + 257 data pages = 388 * 4096
        // = 1589248.
        auto s = open_store(mem);
        ASSERT_TRUE(s);
    }
    // Closing rewrote the allocator state; the file keeps its length.
    ASSERT_EQ(mem->bytes.size(), 1589248u);
    const auto& b = mem->bytes;
    EXPECT_TRUE(std::equal(MAGIC_NUMBER.begin(), MAGIC_NUMBER.end(), b.begin()));
    EXPECT_EQ(b[9], 0b100);  // primary 0, recovery clear, two-phase set
    EXPECT_EQ(get_u32(&b[12]), 4096u);
    EXPECT_EQ(get_u32(&b[16]), 130u);
    EXPECT_EQ(get_u32(&b[20]), 1u << 20);
    EXPECT_EQ(get_u32(&b[24]), 0u);
    EXPECT_EQ(get_u32(&b[28]), 257u);
    // The smallest free block of 257 pages is the last page, so the tracker lives there.
    EXPECT_EQ(get_u64(&b[32]), (PageAddress{0, 256, 0}).to_le());
    // Both commit slots are valid from the start: version 2 and transaction id 0.
    for (int slot : {64, 192}) {
        EXPECT_EQ(b[slot], 2);
        EXPECT_EQ(get_u64(&b[slot + 104]), 0u);
    }
    // Region 0's header: version 1, then an allocator of 257 pages with the tracker page taken.
    BuddyAllocator expect(257, 1u << 20);
    (void)expect.alloc(0);
    auto enc = expect.to_bytes();
    EXPECT_EQ(b[4096], 1);
    // The region header holds the version at byte 0, the allocator's length at byte 4 and its
    // encoding from byte 8.
    EXPECT_EQ(get_u32(&b[4096 + 4]), enc.size());
    EXPECT_TRUE(std::equal(enc.begin(), enc.end(), b.begin() + 4096 + 8));
    RegionTracker tracker(1000);
    tracker.mark_free(20, 0);
    auto tenc = tracker.to_bytes();
    // Data page 256 follows the file header page and 130 region header pages, so it starts at 387
    // * 4096 = 1585152 and is the last page of the file.
    EXPECT_TRUE(std::equal(tenc.begin(), tenc.end(), b.begin() + 4096 + 130 * 4096 + 256 * 4096));
}

TEST(PageStore, InterruptedCreateLeavesZeroMagic) {
    auto mem2 = std::make_shared<MemFile>();
    mem2->fail_sync_at = 1;
    CachedFile file2(test::mem_backend(mem2), 4096, 1 << 20, 1 << 20);
    // The first sync fails, and the magic must not have reached the file by then. A half-created
    // file is thus recognisable by its zero magic.
    ASSERT_FALSE(PageStore::create_file(file2, 4096, 1u << 20, false));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(mem2->bytes[i], 0);
}

TEST(PageStore, RequestSizesPickOrders) {
    // Sizes round up to whole pages, then to a power of two of them: 12288 bytes are 3 pages and
    // take order 2, while 16385 bytes need 5 pages and take order 3. Zero bytes still take one
    // page.
    struct Case {
        std::size_t bytes;
        std::uint8_t order;
    } cases[] = {{0, 0}, {1, 0}, {4096, 0}, {4097, 1}, {8192, 1}, {12288, 2}, {16385, 3}};
    for (auto c : cases) EXPECT_EQ(PageStore::order_for(c.bytes, 4096), c.order) << c.bytes;
    auto mem = std::make_shared<MemFile>();
    auto s = open_store(mem);
    // The caller gets the whole block of 8192 bytes, not just the 4097 it asked for.
    auto p = s->allocate(4097, true);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->address.order, 1);
    EXPECT_EQ(p->page.mem().size(), 8192u);
}

TEST(PageStore, UncommittedPagesFreeAtOnceCommittedOnesDoNot) {
    auto mem = std::make_shared<MemFile>();
    auto s = open_store(mem);
    auto tracker = PageTracker::open();
    PageAddress a;
    {
        auto p = s->allocate_tracked(100, tracker);
        a = p->address;
        p->page.mem()[0] = 1;
    }
    // The page is still only in the write buffer. Freeing it must drop that buffer, one dirty page
    // fewer, without a write to the file.
    std::size_t dirty = s->file().write_buffer_pages();
    int writes = mem->writes;
    EXPECT_TRUE(s->uncommitted(a));
    EXPECT_TRUE(s->free_if_uncommitted(a, tracker));
    EXPECT_EQ(s->file().write_buffer_pages(), dirty - 1);
    EXPECT_FALSE(
        s->with_state([&](DbHeader&, RegionAllocators& ra) { return ra.regions()[0].is_allocated(a.index, 0); }));
    // The early free also takes the page out of the tracker, so it is not reported as allocated
    // afterwards.
    EXPECT_TRUE(tracker.take().empty());
    EXPECT_EQ(mem->writes, writes);

    PageTracker off = PageTracker::off();
    PageAddress b = s->allocate(100, true)->address;
    // Takes the place of a commit: from here on the page no longer counts as uncommitted. The call
    // below then returns false and leaves the page allocated, so freeing it remains up to the
    // caller.
    s->clear_allocated_since_commit();
    EXPECT_FALSE(s->free_if_uncommitted(b, off));
    EXPECT_TRUE(
        s->with_state([&](DbHeader&, RegionAllocators& ra) { return ra.regions()[0].is_allocated(b.index, 0); }));
}

TEST(PageStore, HeldPageSurvivesFreeAndReallocation) {
    auto mem = std::make_shared<MemFile>();
    auto s = open_store(mem);
    PageTracker off = PageTracker::off();
    PageAddress a;
    {
        auto p = s->allocate(4096, true);
        a = p->address;
        std::fill(p->page.mem().begin(), p->page.mem().end(), 0xAB);
    }
    auto held = s->read_page(a, false);
    ASSERT_TRUE(held);
    s->free(a, off);
    auto again = s->allocate(4096, true);
    // The test depends on getting the same address back; with another page, the held bytes would
    // survive trivially.
    ASSERT_EQ(again->address, a);
    EXPECT_EQ(again->page.mem()[0], 0);  // a fresh buffer
    again->page.mem()[0] = 0xCD;
    EXPECT_EQ(held->mem()[0], 0xAB);
    EXPECT_EQ(held->mem()[4095], 0xAB);
}

TEST(PageStore, ReadOutsideTheFileIsCorruption) {
    auto mem = std::make_shared<MemFile>();
    auto s = open_store(mem);
    // In turn: a region that does not exist, an index past the 257 data pages, a block of order 20
    // that would start at page 2^20, and an order above the maximum of 20.
    for (PageAddress p : {PageAddress{5, 0, 0}, PageAddress{0, 300, 0}, PageAddress{0, 1, 20}, PageAddress{0, 0, 25}}) {
        auto r = s->read_page(p, false);
        ASSERT_FALSE(r) << p.to_string();
        EXPECT_EQ(r.error().message(), "DB corrupted: page " + p.to_string() + " is outside the file");
    }
    // The address is refused before any file access. Had it reached the backend and failed there,
    // the I/O latch would block later file access for the whole store.
    EXPECT_FALSE(s->file().io_failed());
}

TEST(PageStore, GrowsOnceWhenFullAndHeaderFollowsOnlyOnWrite) {
    auto mem = std::make_shared<MemFile>();
    auto s = open_store(mem);
    // The tracker occupies one of the 257 pages, so 256 allocations fill the file exactly and the
    // next one has to grow it.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(s->allocate(4096, false));
    EXPECT_EQ(mem->bytes.size(), 1589248u);
    EXPECT_EQ(mem->set_lens, 1);  // the create
    ASSERT_TRUE(s->allocate(4096, false));
    EXPECT_EQ(mem->set_lens, 2);
    // Growth doubles the trailing region from 257 to 514 data pages; the 130 region header pages
    // stay as they are.
    EXPECT_EQ(mem->bytes.size(), 4096u + (130 + 514) * 4096u);
    // The file's header still says 257 while the one in memory says 514. The new size reaches the
    // file only after write_header and a flush of the write buffer.
    EXPECT_EQ(get_u32(&mem->bytes[28]), 257u);
    EXPECT_EQ(s->with_state([](DbHeader& h, RegionAllocators&) { return h.trailing_region_data_pages; }), 514u);
    ASSERT_TRUE(s->write_header());
    ASSERT_TRUE(s->file().flush_write_buffer());
    EXPECT_EQ(get_u32(&mem->bytes[28]), 514u);
}

TEST(PageStore, FailedGrowthSetsNeedsRecoveryAndCloseWritesNothing) {
    auto mem = std::make_shared<MemFile>();
    std::vector<std::uint8_t> snapshot;
    int writes = 0;
    {
        auto s = open_store(mem);
        for (int i = 0; i < 256; ++i) ASSERT_TRUE(s->allocate(4096, false));
        ASSERT_TRUE(s->file().flush_write_buffer());
        // Arms the very next set_len call, the one that growth makes.
        mem->fail_set_len_at = mem->set_lens + 1;
        auto r = s->allocate(4096, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
        EXPECT_TRUE(s->needs_recovery());
        // The layout in memory keeps its old size, in step with the file that did not grow.
        EXPECT_EQ(s->with_state([](DbHeader& h, RegionAllocators&) { return h.trailing_region_data_pages; }), 257u);
        snapshot = mem->bytes;
        writes = mem->writes;
    }
    // Leaving the scope closed the store. With needs_recovery set, close must not save the
    // allocators, so both the write count and the bytes are unchanged.
    EXPECT_EQ(mem->writes, writes);
    EXPECT_EQ(mem->bytes, snapshot);
}

TEST(PageStore, CloseSavesAllocatorsAndReopenLoadsThem) {
    auto mem = std::make_shared<MemFile>();
    std::vector<BuddyAllocator> before;
    {
        auto s = open_store(mem);
        ASSERT_TRUE(s->begin_writable());
        EXPECT_EQ(mem->bytes[9] & 2, 2);  // recovery_required is durable
        PageTracker off = PageTracker::off();
        std::vector<PageAddress> pages;
        // With 4096-byte pages these sizes take orders 0, 1, 2, 0 and 3. Freeing the second one
        // leaves a gap, so the saved state is more than a simple run of used pages.
        for (std::size_t bytes : {100, 5000, 9000, 4096, 20000}) pages.push_back(s->allocate(bytes, true)->address);
        s->free(pages[1], off);
        before = s->with_state([](DbHeader&, RegionAllocators& ra) { return ra.regions(); });
        s->with_state([](DbHeader& h, RegionAllocators&) {
            h.recovery_required = false;  // as a commit path would leave it for close
            return 0;
        });
    }
    // Bit 1 is the recovery flag; it is clear in the file after an orderly close.
    EXPECT_EQ(mem->bytes[9] & 2, 0);
    auto s = open_store(mem);
    auto after = s->with_state([](DbHeader&, RegionAllocators& ra) { return ra.regions(); });
    EXPECT_EQ(after, before);
}

TEST(PageStore, CloseMovesAnOutgrownTrackerToANewPage) {
    auto mem = std::make_shared<MemFile>();
    PageAddress old_tracker;
    {
        // 16 data pages of 512 bytes per region: the tracker outgrows its page past 1000 regions.
        auto s = open_store(mem, 512, 16, false, 1 << 16);
        old_tracker = s->with_state([](DbHeader& h, RegionAllocators&) { return h.region_tracker; });
        // One allocation of 16 pages takes an entire region, so the loop adds regions until 1001
        // of them are full.
        while (s->with_state([](DbHeader& h, RegionAllocators&) { return h.full_region_count; }) < 1001)
            ASSERT_TRUE(s->allocate(512 * 16, false));
        // Confirms the precondition: the encoded tracker no longer fits in the page it was loaded
        // from.
        EXPECT_GT(s->with_state([](DbHeader&, RegionAllocators& ra) { return ra.tracker().to_bytes().size(); }),
                  s->page_len(old_tracker));
    }
    // Decodes the header straight from the file's bytes, to see the address that close stored
    // before another open can change anything.
    auto raw = DbHeader::from_bytes(std::span<const std::uint8_t, DB_HEADER_SIZE>(mem->bytes.data(), DB_HEADER_SIZE));
    ASSERT_TRUE(raw);
    EXPECT_NE(raw->first.region_tracker, old_tracker);
    auto s = open_store(mem, 512, 16);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->with_state([](DbHeader&, RegionAllocators& ra) { return ra.tracker().len(); }), 2048u);
}

TEST(PageStore, ShrinksHalfAFreeTail) {
    auto mem = std::make_shared<MemFile>();
    auto s = open_store(mem);
    PageTracker off = PageTracker::off();
    std::vector<PageAddress> pages;
    for (int i = 0; i < 300; ++i) pages.push_back(s->allocate(4096, false)->address);
    EXPECT_EQ(s->with_state([](DbHeader& h, RegionAllocators&) { return h.trailing_region_data_pages; }), 514u);
    // 300 pages and the tracker are in use, so at most 213 of 514 are free, less than the half
    // that shrinking needs.
    EXPECT_FALSE(s->try_shrink());
    for (int i = 100; i < 300; ++i) s->free(pages[i], off);
    // In use: pages 0..99 and the tracker at 256, so 257..513 is a free tail of 257 >= 514 / 2
    // pages; with one region only half of it goes.
    auto l = s->try_shrink();
    ASSERT_TRUE(l);
    // Half of the 257 free pages, rounded down, is 128, which leaves 386.
    EXPECT_EQ(l->trailing_region->num_pages, 514u - 128);
    // The region's allocator has to shrink along with the layout, or it could hand out pages past
    // the new end.
    EXPECT_EQ(s->with_state([](DbHeader&, RegionAllocators& ra) { return ra.regions()[0].len(); }), 514u - 128);
    EXPECT_FALSE(s->try_shrink());  // 129 free of 386: less than half
}

}  // namespace vost
