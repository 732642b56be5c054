// One-pass XXH3-128: short inputs take the fixed-size paths, inputs over 240 bytes are consumed
// in 64-byte stripes, 16 stripes per block, with a scramble after each full block.
#include "tree_store/page_store/xxh3.h"

#include <cstring>

namespace vost {

namespace {

constexpr std::size_t STRIPE_LENGTH = 64;
constexpr std::size_t SECRET_SIZE = 192;
constexpr std::size_t SECRET_CONSUME_RATE = 8;
constexpr std::size_t MIDSIZE_START_OFFSET = 3;
constexpr std::size_t MIDSIZE_LAST_OFFSET = 17;
// Used just to place the closing mix of len_129to240, at secret offset 136 - 17 - 16 = 103.
constexpr std::size_t SECRET_SIZE_MIN = 136;
constexpr std::size_t SECRET_LASTACC_START = 7;
constexpr std::size_t SECRET_MERGEACCS_START = 11;

constexpr std::uint32_t P32_1 = 0x9E3779B1U, P32_2 = 0x85EBCA77U, P32_3 = 0xC2B2AE3DU;
constexpr std::uint64_t P64_1 = 0x9E3779B185EBCA87ULL, P64_2 = 0xC2B2AE3D27D4EB4FULL, P64_3 = 0x165667B19E3779F9ULL,
                        P64_4 = 0x85EBCA77C2B2AE63ULL, P64_5 = 0x27D4EB2F165667C5ULL;
constexpr std::uint64_t PRIME_MX1 = 0x165667919E3779F9ULL, PRIME_MX2 = 0x9FB21C651E98DF25ULL;

// The key material mixed into the input on every path. Changing a byte changes the hash of inputs
// whose path reads it.
constexpr std::uint8_t kSecret[SECRET_SIZE] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c, 0xde, 0xd4,
    0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f, 0xcb, 0x79, 0xe6, 0x4e,
    0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21, 0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43,
    0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c, 0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb,
    0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3, 0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19,
    0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8, 0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7,
    0xc7, 0x0b, 0x4f, 0x1d, 0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78,
    0x73, 0x64, 0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e, 0x2b, 0x16,
    0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce, 0x45, 0xcb, 0x3a, 0x8f,
    0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

// Copies through memcpy because the addresses need not be aligned: input tails start anywhere, and
// the secret is also read at offsets such as 3, 7 and 11.
inline std::uint64_t r64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // the engine targets little-endian hosts
}
inline std::uint32_t r32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t rotl64(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
// r must be 1 to 31, since 0 would shift right by the full 32 bits, which is undefined.
inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

struct U128 {
    std::uint64_t low, high;
};
inline U128 mul64to128(std::uint64_t a, std::uint64_t b) {
    // Widening one operand before the multiplication is what keeps the upper 64 bits of the
    // product.
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return {static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p >> 64)};
}
inline std::uint64_t mul128_fold64(std::uint64_t a, std::uint64_t b) {
    U128 p = mul64to128(a, b);
    return p.low ^ p.high;
}
// Multiplication carries differences only towards higher bits, so the right shifts between the
// steps bring them back down to the low ones.
inline std::uint64_t xxh64_avalanche(std::uint64_t h) {
    h ^= h >> 33;
    h *= P64_2;
    h ^= h >> 29;
    h *= P64_3;
    h ^= h >> 32;
    return h;
}
inline std::uint64_t avalanche(std::uint64_t h) {
    h ^= h >> 37;
    h *= PRIME_MX1;
    h ^= h >> 32;
    return h;
}
// Turns 16 input bytes and 16 secret bytes into 64 bits. Callers in this file pass seed 0, which
// leaves the secret words unchanged.
inline std::uint64_t mix16(const std::uint8_t* in, const std::uint8_t* sec, std::uint64_t seed) {
    return mul128_fold64(r64(in) ^ (r64(sec) + seed), r64(in + 8) ^ (r64(sec + 8) - seed));
}
// Takes two 16-byte pieces and 32 secret bytes. Each half of the accumulator adds the product of
// one piece and is XORed with the plain sum of the other, so both halves depend on both pieces.
inline U128 mix32(U128 acc, const std::uint8_t* in1, const std::uint8_t* in2, const std::uint8_t* sec,
                  std::uint64_t seed) {
    acc.low += mix16(in1, sec, seed);
    acc.low ^= r64(in2) + r64(in2 + 8);
    acc.high += mix16(in2, sec + 16, seed);
    acc.high ^= r64(in1) + r64(in1 + 8);
    return acc;
}

U128 len_1to3(const std::uint8_t* in, std::size_t len) {
    // For one byte all three picks are the same byte, and for two bytes c2 equals c3. The length
    // in bits 8 to 15 keeps such inputs apart: the single byte 0x61 gives 0x61610161.
    std::uint8_t c1 = in[0], c2 = in[len >> 1], c3 = in[len - 1];
    std::uint32_t combl = (std::uint32_t{c1} << 16) | (std::uint32_t{c2} << 24) | std::uint32_t{c3} |
                          (static_cast<std::uint32_t>(len) << 8);
    std::uint32_t combh = rotl32(__builtin_bswap32(combl), 13);
    std::uint64_t flipl = r32(kSecret) ^ r32(kSecret + 4);
    std::uint64_t fliph = r32(kSecret + 8) ^ r32(kSecret + 12);
    return {xxh64_avalanche(combl ^ flipl), xxh64_avalanche(combh ^ fliph)};
}

U128 len_4to8(const std::uint8_t* in, std::size_t len) {
    // The two 4-byte reads overlap below 8 bytes. For 5 bytes they cover 0..3 and 1..4, so no read
    // leaves the input.
    std::uint64_t lo = r32(in), hi = r32(in + len - 4);
    std::uint64_t in64 = lo + (hi << 32);
    std::uint64_t flip = r64(kSecret + 16) ^ r64(kSecret + 24);
    U128 m = mul64to128(in64 ^ flip, P64_1 + (len << 2));
    // The order matters: the high half takes in the untouched low half first, and the low half
    // then takes in the updated high half.
    m.high += m.low << 1;
    m.low ^= m.high >> 3;
    m.low ^= m.low >> 35;
    m.low *= PRIME_MX2;
    m.low ^= m.low >> 28;
    m.high = avalanche(m.high);
    return m;
}

U128 len_9to16(const std::uint8_t* in, std::size_t len) {
    std::uint64_t flipl = r64(kSecret + 32) ^ r64(kSecret + 40);
    std::uint64_t fliph = r64(kSecret + 48) ^ r64(kSecret + 56);
    std::uint64_t lo = r64(in), hi = r64(in + len - 8);
    // Must use hi before it is XORed with fliph below. For 9 bytes, lo covers 0..7 and hi covers
    // 1..8.
    U128 m = mul64to128(lo ^ hi ^ flipl, P64_1);
    // len - 1 is 8 to 15 here, so the length fills four bits starting at bit 54.
    m.low += static_cast<std::uint64_t>(len - 1) << 54;
    hi ^= fliph;
    m.high += hi + static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi)) * (P32_2 - 1);
    m.low ^= __builtin_bswap64(m.high);
    U128 h = mul64to128(m.low, P64_2);
    h.high += m.high * P64_2;
    return {avalanche(h.low), avalanche(h.high)};
}

// Shared ending of the two mid-size paths. The length enters the high half again, and the halves
// are combined with different multipliers so that they do not repeat each other.
U128 finish_mid(U128 acc, std::size_t len) {
    U128 h;
    h.low = acc.low + acc.high;
    h.high = acc.low * P64_1 + acc.high * P64_4 + static_cast<std::uint64_t>(len) * P64_2;
    return {avalanche(h.low), 0 - avalanche(h.high)};
}

U128 len_17to128(const std::uint8_t* in, std::size_t len) {
    U128 acc{static_cast<std::uint64_t>(len) * P64_1, 0};
    // Pairs pieces from the front with pieces from the back, working from the middle outwards. For
    // 40 bytes it mixes 16..31 with 8..23, then 0..15 with 24..39. The calls are order-dependent,
    // because each one continues from the previous accumulator.
    if (len > 32) {
        if (len > 64) {
            if (len > 96) acc = mix32(acc, in + 48, in + len - 64, kSecret + 96, 0);
            acc = mix32(acc, in + 32, in + len - 48, kSecret + 64, 0);
        }
        acc = mix32(acc, in + 16, in + len - 32, kSecret + 32, 0);
    }
    acc = mix32(acc, in, in + len - 16, kSecret, 0);
    return finish_mid(acc, len);
}

U128 len_129to240(const std::uint8_t* in, std::size_t len) {
    std::size_t rounds = len / 32;
    U128 acc{static_cast<std::uint64_t>(len) * P64_1, 0};
    for (std::size_t i = 0; i < 4; ++i) acc = mix32(acc, in + 32 * i, in + 32 * i + 16, kSecret + 32 * i, 0);
    acc.low = avalanche(acc.low);
    acc.high = avalanche(acc.high);
    // These rounds start again near the front of the secret, shifted by 3 bytes so that they do
    // not reuse the words of the first four rounds. For 200 bytes, rounds is 6 and they cover
    // 128..191.
    for (std::size_t i = 4; i < rounds; ++i)
        acc = mix32(acc, in + 32 * i, in + 32 * i + 16, kSecret + MIDSIZE_START_OFFSET + 32 * (i - 4), 0);
    // Takes the last 32 bytes whatever the length. For 200 bytes that is 168..199, overlapping the
    // rounds above; for 160 bytes it repeats 128..159 in full.
    acc = mix32(acc, in + len - 16, in + len - 32, kSecret + SECRET_SIZE_MIN - MIDSIZE_LAST_OFFSET - 16, 0);
    return finish_mid(acc, len);
}

inline void accumulate_512(std::uint64_t* acc, const std::uint8_t* in, const std::uint8_t* sec) {
    for (int i = 0; i < 8; ++i) {
        std::uint64_t v = r64(in + 8 * i);
        std::uint64_t k = v ^ r64(sec + 8 * i);
        // Adds the raw input to the neighbouring lane, so it still counts when one 32-bit half of
        // k is zero and the product below vanishes.
        acc[i ^ 1] += v;
        acc[i] += static_cast<std::uint64_t>(static_cast<std::uint32_t>(k)) * (k >> 32);
    }
}
// Folds the high bits of each lane back down between blocks. The shift-XOR, the key XOR and the
// multiplication by an odd number are all reversible modulo 2^64, so a lane loses no information
// here.
inline void scramble(std::uint64_t* acc, const std::uint8_t* sec) {
    for (int i = 0; i < 8; ++i) {
        std::uint64_t a = acc[i];
        a ^= a >> 47;
        a ^= r64(sec + 8 * i);
        a *= P32_1;
        acc[i] = a;
    }
}
// Reduces the eight lanes to 64 bits by folding them in pairs against 64 secret bytes. hash_long
// calls it twice with different secret offsets and start values to get two distinct halves.
std::uint64_t merge_accs(const std::uint64_t* acc, const std::uint8_t* sec, std::uint64_t start) {
    std::uint64_t r = start;
    for (int i = 0; i < 4; ++i)
        r += mul128_fold64(acc[2 * i] ^ r64(sec + 16 * i), acc[2 * i + 1] ^ r64(sec + 16 * i + 8));
    return avalanche(r);
}

// Needs at least 64 bytes, because the last stripe is read backwards from the end; the caller
// sends lengths above 240.
U128 hash_long(const std::uint8_t* in, std::size_t len) {
    std::uint64_t acc[8] = {P32_3, P64_1, P64_2, P64_3, P64_4, P32_2, P64_5, P32_1};
    // (192 - 64) / 8 gives 16 stripes, so a block is 1024 bytes, and the secret window moves 8
    // bytes per stripe.
    constexpr std::size_t stripes_per_block = (SECRET_SIZE - STRIPE_LENGTH) / SECRET_CONSUME_RATE;
    constexpr std::size_t block_len = STRIPE_LENGTH * stripes_per_block;
    // Counting from len - 1 leaves at least one byte for the final stripe. An input of exactly
    // 1024 bytes therefore has 0 full blocks and no scramble, while 1025 bytes has one.
    std::size_t blocks = (len - 1) / block_len;
    for (std::size_t n = 0; n < blocks; ++n) {
        for (std::size_t s = 0; s < stripes_per_block; ++s)
            accumulate_512(acc, in + n * block_len + s * STRIPE_LENGTH, kSecret + s * SECRET_CONSUME_RATE);
        scramble(acc, kSecret + SECRET_SIZE - STRIPE_LENGTH);
    }
    std::size_t stripes = ((len - 1) - block_len * blocks) / STRIPE_LENGTH;
    for (std::size_t s = 0; s < stripes; ++s)
        accumulate_512(acc, in + blocks * block_len + s * STRIPE_LENGTH, kSecret + s * SECRET_CONSUME_RATE);
    // Covers the last 64 bytes, usually overlapping earlier stripes. For 2000 bytes, one block and
    // 15 stripes reach byte 1983, and this stripe takes 1936..1999. Its secret offset, 121, is not
    // a multiple of 8, so it differs from those of the loops.
    accumulate_512(acc, in + len - STRIPE_LENGTH, kSecret + SECRET_SIZE - STRIPE_LENGTH - SECRET_LASTACC_START);
    U128 h;
    h.low = merge_accs(acc, kSecret + SECRET_MERGEACCS_START, static_cast<std::uint64_t>(len) * P64_1);
    h.high = merge_accs(acc, kSecret + SECRET_SIZE - STRIPE_LENGTH - SECRET_MERGEACCS_START,
                        ~(static_cast<std::uint64_t>(len) * P64_2));
    return h;
}

}  // namespace

// Picks the path by length. The limits are part of the hash, since the paths give unrelated
// results for the same bytes. Empty input is handled first and without touching the data pointer,
// because len_1to3 reads in[0] and in[len - 1].
Hash128 xxh3_128(std::span<const std::uint8_t> data) {
    const std::uint8_t* in = data.data();
    std::size_t len = data.size();
    U128 h;
    if (len == 0)
        h = {xxh64_avalanche(r64(kSecret + 64) ^ r64(kSecret + 72)),
             xxh64_avalanche(r64(kSecret + 80) ^ r64(kSecret + 88))};
    else if (len <= 3)
        h = len_1to3(in, len);
    else if (len <= 8)
        h = len_4to8(in, len);
    else if (len <= 16)
        h = len_9to16(in, len);
    else if (len <= 128)
        h = len_17to128(in, len);
    else if (len <= 240)
        h = len_129to240(in, len);
    else
        h = hash_long(in, len);
    return {h.low, h.high};
}

}  // namespace vost
