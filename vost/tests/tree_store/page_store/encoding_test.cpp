// Byte layouts of the file format, checked against hand-built bytes, and decoder fuzzing.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <random>

#include "tree_store/page_store/base.h"
#include "tree_store/page_store/bitmap.h"
#include "tree_store/page_store/buddy_allocator.h"
#include "tree_store/page_store/header.h"
#include "tree_store/page_store/region.h"

namespace vost {

namespace {
// Hashes with the xxHash library directly, so the expected checksum does not come from the code
// under test.
Checksum oracle(std::span<const std::uint8_t> b) {
    auto h = XXH3_128bits(b.data(), b.size());
    return {h.low64, h.high64};
}
std::uint64_t le64(const std::uint8_t* p) { return get_u64(p); }
}  // namespace

// The index sits in bits 0-19, the region in bits 20-39 and the order from bit 59 up. Region 3,
// index 5, order 1 thus packs to 5 + 3 * 2^20 + 2^59.
TEST(PageAddressFormat, PacksAndMasksFields) {
    struct Case {
        PageAddress in;
        std::uint64_t packed;
    } cases[] = {
        {{0, 0, 0}, 0},
        {{0, 17, 2}, 17 | (std::uint64_t{2} << 59)},
        {{3, 5, 1}, 5 | (std::uint64_t{3} << 20) | (std::uint64_t{1} << 59)},
        {{0xFFFFF, 0xFFFFF, 0}, 0xFFFFFFFFFFULL},
        {{0x1FFFFF, 0x1FFFFF, 0}, 0xFFFFFFFFFFULL},  // region and index masked to 20 bits
    };
    for (auto& c : cases) EXPECT_EQ(c.in.to_le(), c.packed) << c.in.to_string();
    // Decoding keeps 20 - k bits of an index of order k, because 2^20 pages hold just 2^(20 - k)
    // blocks of that order. Order 3 cuts 0xFFFFF down to 0x1FFFF, and order 20 leaves only index
    // 0.
    EXPECT_EQ(PageAddress::from_le((std::uint64_t{20} << 59) | 0xFFFFF).index, 0u);
    EXPECT_EQ(PageAddress::from_le((std::uint64_t{3} << 59) | 0xFFFFF).index, 0x1FFFFu);
    // Bits 40-58 are ignored.
    auto p = PageAddress::from_le((std::uint64_t{2} << 59) | (0x7FFFFULL << 40) | (9ULL << 20) | 4);
    EXPECT_EQ(p, (PageAddress{9, 4, 2}));
    EXPECT_EQ((PageAddress{0, 17, 2}).to_string(), "r0.17/2");
}

TEST(CommitSlotFormat, EmptySlotBytesAndChecksum) {
    CommitSlot s;
    auto b = s.to_bytes();
    EXPECT_EQ(b[0], 2);
    // An absent root still occupies its place, filled with zeros. Stray bytes there would change
    // the checksum.
    for (int i = 1; i < 112; ++i) ASSERT_EQ(b[i], 0) << i;
    // The checksum covers the 112 bytes in front of it and is stored low half first, at 112 and
    // 120.
    auto c = oracle(std::span(b.data(), 112));
    EXPECT_EQ(le64(b.data() + 112), c.low);
    EXPECT_EQ(le64(b.data() + 120), c.high);
    auto d = CommitSlot::from_bytes(b);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->corrupted);
    EXPECT_FALSE(d->user_root || d->system_root || d->freed_root);
}

TEST(CommitSlotFormat, RootsAtTheirOffsets) {
    CommitSlot s;
    s.version = 3;
    // A root record takes 32 bytes: 8 of packed address, 16 of checksum and 8 for the last number.
    // The system root therefore fills bytes 40-71.
    s.system_root = RootRecord{{1, 2, 3}, {0x1111, 0x2222}, 77};
    s.transaction_id = 0x0102030405060708ULL;
    auto b = s.to_bytes();
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(le64(b.data() + 40), (PageAddress{1, 2, 3}).to_le());
    EXPECT_EQ(le64(b.data() + 48), 0x1111u);
    EXPECT_EQ(le64(b.data() + 56), 0x2222u);
    EXPECT_EQ(le64(b.data() + 64), 77u);
    EXPECT_EQ(le64(b.data() + 104), 0x0102030405060708ULL);
    // Offsets are fixed: the user root's place, bytes 8-39, stays zero and the system root does
    // not move up into it.
    for (int i = 8; i < 40; ++i) EXPECT_EQ(b[i], 0);
    auto d = CommitSlot::from_bytes(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->system_root, s.system_root);
    EXPECT_EQ(d->transaction_id, s.transaction_id);
    // A present flag of 2 still counts as present (the checksum then no longer matches).
    b[1] = 2;
    d = CommitSlot::from_bytes(b);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->user_root.has_value());
    EXPECT_TRUE(d->corrupted);
}

TEST(CommitSlotFormat, EveryFlippedBitMarksCorrupted) {
    CommitSlot s;
    s.user_root = RootRecord{{0, 9, 0}, {5, 6}, 1};
    auto good = s.to_bytes();
    // Flips the 896 bits that the checksum covers, not the checksum's own. In byte 0, flipping bit
    // 0 turns version 2 into 3, which is also supported, so only the checksum can reveal it. The
    // other seven flips give values such as 0 or 6 and are skipped.
    for (int bit = 0; bit < 112 * 8; ++bit) {
        auto b = good;
        b[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        if (bit / 8 == 0 && b[0] != 2 && b[0] != 3) continue;  // unsupported version: an error instead
        auto d = CommitSlot::from_bytes(b);
        ASSERT_TRUE(d) << bit;
        EXPECT_TRUE(d->corrupted) << bit;
    }
}

// The checksum bytes stay zero in these calls, so a bad version is reported as an error whether or
// not the checksum matches. Version 1 has an error kind of its own; 0 and 4 count as corruption.
TEST(CommitSlotFormat, VersionErrors) {
    std::array<std::uint8_t, 128> b{};
    auto e = CommitSlot::from_bytes(b);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "DB corrupted: Expected file format version <= 3, found 0");
    b[0] = 1;
    e = CommitSlot::from_bytes(b);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), OpenError::Kind::UpgradeRequired);
    EXPECT_EQ(e.error().message(), "Manual upgrade required. Expected file format version 2, but file is version 1");
    b[0] = 4;
    EXPECT_EQ(CommitSlot::from_bytes(b).error().message(), "DB corrupted: Expected file format version <= 3, found 4");
}

TEST(DbHeaderFormat, FieldsAtTheirOffsets) {
    // 1056768 bytes make 258 pages of 4096, less than one region of 2^20 pages. Hence no full
    // region (offset 24) and a trailing region of 258 pages (offset 28).
    DbLayout layout = DbLayout::calculate(1052672 + 4096, 1u << 20, 4096);
    DbHeader h(layout, PageAddress{0, 1, 1}, 2);
    h.primary_slot = 1;
    h.recovery_required = true;
    h.two_phase_commit = true;
    h.slots[1].transaction_id = 9;
    auto b = h.to_bytes(true);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 9),
              (std::vector<std::uint8_t>{'v', 'o', 's', 't', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A}));
    // Bit 0 is the primary slot, bit 1 recovery required, bit 2 two-phase commit.
    EXPECT_EQ(b[9], 0b111);
    EXPECT_EQ(get_u32(b.data() + 12), 4096u);
    EXPECT_EQ(get_u32(b.data() + 16), 130u);
    EXPECT_EQ(get_u32(b.data() + 20), 1u << 20);
    EXPECT_EQ(get_u32(b.data() + 24), 0u);
    EXPECT_EQ(get_u32(b.data() + 28), 258u);
    EXPECT_EQ(le64(b.data() + 32), (PageAddress{0, 1, 1}).to_le());
    for (int i : {10, 11}) EXPECT_EQ(b[i], 0);
    for (int i = 40; i < 64; ++i) EXPECT_EQ(b[i], 0);
    // The slots stay at 64 and 192 whichever is primary; changing the primary only changes bit 0
    // of byte 9.
    auto s0 = h.slots[0].to_bytes(), s1 = h.slots[1].to_bytes();
    EXPECT_TRUE(std::equal(s0.begin(), s0.end(), b.begin() + 64));
    EXPECT_TRUE(std::equal(s1.begin(), s1.end(), b.begin() + 192));

    // Without the magic only the first nine bytes differ.
    auto nomagic = h.to_bytes(false);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(nomagic[i], 0);
    EXPECT_TRUE(std::equal(b.begin() + 9, b.end(), nomagic.begin() + 9));

    auto d = DbHeader::from_bytes(b);
    ASSERT_TRUE(d);
    auto& [h2, info] = *d;
    EXPECT_FALSE(info.invalid_magic_number);
    EXPECT_EQ(h2.primary_slot, 1);
    EXPECT_TRUE(h2.recovery_required && h2.two_phase_commit);
    EXPECT_EQ(h2.layout(), layout);
    EXPECT_EQ(h2.primary().transaction_id, 9u);
    EXPECT_TRUE(DbHeader::from_bytes(nomagic)->second.invalid_magic_number);

    // The corrupted flags follow the primary bit.
    b[192 + 104] ^= 1;
    // The changed byte is the lowest one of slot 1's transaction id. Slot 1 is primary here, so
    // the damage must show up as primary_corrupted.
    auto d2 = DbHeader::from_bytes(b);
    EXPECT_TRUE(d2->second.primary_corrupted);
    EXPECT_FALSE(d2->second.secondary_corrupted);
}

TEST(BitmapFormat, FlatBitmapBytes) {
    // 70 bits round up to two 64-bit words after the 4-byte length. Bit 69 lands in the second
    // word as bit 69 - 64 = 5.
    FlatBitmap f(70);
    f.set(0);
    f.set(69);
    auto b = f.to_bytes();
    ASSERT_EQ(b.size(), 4u + 16);
    EXPECT_EQ(get_u32(b.data()), 70u);
    EXPECT_EQ(le64(b.data() + 4), 1u);
    EXPECT_EQ(le64(b.data() + 12), std::uint64_t{1} << 5);
    EXPECT_EQ(*FlatBitmap::from_bytes(b), f);
    b.pop_back();
    EXPECT_FALSE(FlatBitmap::from_bytes(b));
}

TEST(BitmapFormat, TreeBitmapLevelsRootFirstWithPadding) {
    TreeBitmap t(100);
    ASSERT_EQ(t.get_height(), 2u);
    t.clear(70);
    auto b = t.to_bytes();
    // height, two end offsets, root level (2 bits: 1 word), bottom level (100 bits: 2 words)
    ASSERT_EQ(b.size(), 4u + 8 + 12 + 20);
    EXPECT_EQ(get_u32(b.data()), 2u);
    // End offsets count from the start of the encoding. The height and two offsets take 12 bytes,
    // the root level 4 + 8, the bottom level 4 + 16, so the levels end at 24 and 44.
    EXPECT_EQ(get_u32(b.data() + 4), 12u + 12);
    EXPECT_EQ(get_u32(b.data() + 8), 12u + 12 + 20);
    EXPECT_EQ(get_u32(b.data() + 12), 2u);
    EXPECT_EQ(le64(b.data() + 16), ~std::uint64_t{0} & ~std::uint64_t{2});  // word 1 no longer full
    EXPECT_EQ(get_u32(b.data() + 24), 100u);
    EXPECT_EQ(le64(b.data() + 28), ~std::uint64_t{0});
    EXPECT_EQ(le64(b.data() + 36), ~(std::uint64_t{1} << 6));  // bit 70; padding stays set
    EXPECT_EQ(*TreeBitmap::from_bytes(b), t);
    // The search goes by the root level: its clear bit 1 leads to word 1, whose clear bit 6 gives
    // 64 + 6 = 70.
    EXPECT_EQ(t.find_first_unset(), 70u);
}

TEST(AllocatorFormat, BuddyAllocatorOffsetsAndPieces) {
    // Six pages in a capacity of eight split into a free block of order 2 (pages 0-3) and one of
    // order 1 (pages 4-5, index 2). A clear bit means free, so those two bits are the ones cleared
    // below.
    BuddyAllocator a(6, 8);
    auto b = a.to_bytes();
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[1] | b[2] | b[3], 0);
    EXPECT_EQ(get_u32(b.data() + 4), 6u);
    // The pieces start after 8 fixed bytes and eight u32 end offsets: orders 0-3, once for the
    // free bitmaps and once for the flat ones.
    std::size_t pos = 8 + 8 * 4;
    for (int k = 0; k <= 3; ++k) {
        TreeBitmap expect(8 >> k);
        if (k == 2) expect.clear(0);
        if (k == 1) expect.clear(2);
        auto piece = expect.to_bytes();
        EXPECT_EQ(get_u32(b.data() + 8 + 4 * k), pos + piece.size());
        EXPECT_TRUE(std::equal(piece.begin(), piece.end(), b.begin() + pos)) << k;
        pos += piece.size();
    }
    // The flat bitmaps record allocated blocks and are still zero, as nothing has been allocated.
    // Their end offsets follow the first four, hence the extra 16.
    for (int k = 0; k <= 3; ++k) {
        auto piece = FlatBitmap(8 >> k).to_bytes();
        EXPECT_EQ(get_u32(b.data() + 8 + 16 + 4 * k), pos + piece.size());
        pos += piece.size();
    }
    EXPECT_EQ(pos, b.size());
    EXPECT_EQ(*BuddyAllocator::from_bytes(b), a);
}

TEST(AllocatorFormat, RegionTrackerAndHeader) {
    RegionTracker t(1000);
    t.mark_free(3, 7);
    auto b = t.to_bytes();
    // Orders 0-20 have one bitmap each, and all 21 have the same length, so a single length field
    // replaces a table of offsets.
    std::size_t one = TreeBitmap(1000).encoded_len();
    ASSERT_EQ(b.size(), 8 + 21 * one);
    EXPECT_EQ(get_u32(b.data()), 21u);
    EXPECT_EQ(get_u32(b.data() + 4), one);
    EXPECT_EQ(*RegionTracker::from_bytes(b), t);

    // With 4096-byte pages and 2^20-page regions a region header spans 130 pages.
    EXPECT_EQ(RegionHeader::size_for(4096, 1u << 20), 130u);
    BuddyAllocator a(5, 16);
    std::vector<std::uint8_t> page(4096, 0xEE);
    RegionHeader::encode(a, page);
    EXPECT_EQ(page[0], 1);
    EXPECT_EQ(page[1], 0xEE);  // reserved bytes are not written
    EXPECT_EQ(get_u32(page.data() + 4), a.to_bytes().size());
    EXPECT_EQ(*RegionHeader::decode(page), a);
    page[0] = 2;
    EXPECT_EQ(RegionHeader::decode(page).error().kind(), StoreError::Kind::Corrupted);
}

// Random bytes and mutated valid encodings: every decoder returns a value or a corruption error.
TEST(DecoderFuzz, DamagedEncodingsNeverCrash) {
    // The fixed seed makes a failing iteration repeatable.
    std::mt19937_64 rng(7);
    BuddyAllocator a(100, 128);
    (void)a.alloc(2);
    RegionTracker t(1000);
    std::vector<std::uint8_t> seeds[] = {a.to_bytes(), t.to_bytes(), TreeBitmap(300).to_bytes(),
                                         FlatBitmap(77).to_bytes()};
    std::vector<std::uint8_t> hdr(4096);
    RegionHeader::encode(a, hdr);
    int decoded = 0;
    // The seed repeats every 4 iterations and the damage mode every 3, so each of the 12 pairs
    // comes up once in 12 iterations.
    for (int iter = 0; iter < 4000; ++iter) {
        auto b = seeds[iter % 4];
        int mode = iter % 3;
        if (mode == 0) {
            for (int m = 0; m < 4; ++m) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        } else if (mode == 1) {
            // The + 1 lets the new length range from empty to the whole encoding.
            b.resize(rng() % (b.size() + 1));
        } else {
            b.resize(rng() % 64);
            // Mostly zero bytes make small counts and offsets likelier than uniform noise would.
            for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 0);
        }
        // Each decoder gets the same buffer, so three of the four also see an encoding meant for
        // another type.
        auto r1 = BuddyAllocator::from_bytes(b);
        auto r2 = RegionTracker::from_bytes(b);
        auto r3 = TreeBitmap::from_bytes(b);
        auto r4 = FlatBitmap::from_bytes(b);
        decoded += r1.has_value() + r2.has_value() + r3.has_value() + r4.has_value();
        // A decoded allocator or bitmap must also survive use.
        if (r1) {
            for (std::uint8_t k = 0; k <= r1->get_max_order(); ++k) (void)r1->alloc(k);
            (void)r1->to_bytes();
        }
        if (r3) (void)r3->find_first_unset();
        if (r2) (void)r2->find_free(0);
        if (!r1) {
            EXPECT_EQ(r1.error().kind(), StoreError::Kind::Corrupted);
        }
        if (!r2) {
            EXPECT_EQ(r2.error().kind(), StoreError::Kind::Corrupted);
        }
        auto h = hdr;
        // Damage stays within the first 600 bytes, where the version, the length and the start of
        // the allocator lie.
        for (int m = 0; m < 3; ++m) h[rng() % 600] = static_cast<std::uint8_t>(rng());
        (void)RegionHeader::decode(h);
        std::array<std::uint8_t, DB_HEADER_SIZE> raw;
        for (auto& x : raw) x = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() : 0);
        // Versions 2 and 3 let decoding go past the version check, while 4 exercises the error.
        // Left to the mostly zero bytes above, nearly every header would stop there.
        raw[64] = static_cast<std::uint8_t>(2 + rng() % 3);
        raw[192] = static_cast<std::uint8_t>(2 + rng() % 3);
        (void)DbHeader::from_bytes(raw);
    }
    // Guards against decoders that reject everything, which would leave the use of decoded values
    // untested.
    EXPECT_GT(decoded, 0);
}

}  // namespace vost
