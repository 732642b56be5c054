/*
 * Checks the small platform helpers one by one: error text, UUIDs, SHA-256 and clock arithmetic.
 * The tests share no state and can run in any order. Digests are compared both with fixed strings
 * and between whole and piecewise hashing, while the clock tests take one instant and measure
 * every deadline from it.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/sha256.h"
#include "platform/uuid.h"

namespace halvenor::platform {
namespace {

TEST(OsErrorText, IsStrerrorThenCode) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Uuid, IsVersion4LowerCaseHyphenated) {
    const std::string a = uuid_v4(), b = uuid_v4();
    ASSERT_EQ(a.size(), 36u);
    EXPECT_NE(a, b);
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23 and
    // makes 36 characters.
    for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
    EXPECT_EQ(a[14], '4');
    // Index 19 opens the fourth group, whose top two bits are the fixed variant 10, so only 8, 9,
    // a or b can stand there.
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
    for (char c : a) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Content streamed from a file is hashed in pieces; the pieces' edges, at and around the
// digest's 64-byte blocks, must not change the result.
TEST(Sha256, PiecesGiveTheWholeDigest) {
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    const std::string whole = sha256_hex(bytes);
    for (std::size_t piece : {1u, 55u, 63u, 64u, 65u, 999u}) {
        Sha256 digest;
        // substr clamps the last piece: with 999 the second update gets the single byte that is
        // left.
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            digest.update(std::string_view(bytes).substr(at, piece));
        EXPECT_EQ(digest.hex(), whole) << piece;
    }
}

TEST(Clock, NowIsAfter2020) { EXPECT_GT(now_ms(), 1577836800000ull); }

TEST(Clock, DeadlinesSaturateAtTheClocksEnd) {
    const MonoInstant now = mono_now();
    EXPECT_EQ(deadline_after(now, 250), now + std::chrono::milliseconds(250));
    // Each count is too large to add to now in signed arithmetic, so the result must stop at max()
    // and not wrap into the past.
    for (std::uint64_t ms : {std::uint64_t(1) << 63, UINT64_MAX, std::uint64_t(INT64_MAX)})
        EXPECT_EQ(deadline_after(now, ms), MonoInstant::max()) << ms;
    EXPECT_EQ(deadline_after(MonoInstant::max(), 0), MonoInstant::max());
    // Ten milliseconds remain before the end and 11 are asked for, so this passes it by just one.
    EXPECT_EQ(deadline_after(MonoInstant::max() - std::chrono::milliseconds(10), 11), MonoInstant::max());

    EXPECT_EQ(ms_until(MonoInstant::max()), UINT64_MAX);
    // A deadline already past gives 0; an unsigned difference would wrap to a huge wait.
    EXPECT_EQ(ms_until(now - std::chrono::seconds(1)), 0u);
    // The ten seconds of slack keep a slow machine from failing this.
    EXPECT_GT(ms_until(now + std::chrono::seconds(60)), 50'000u);
}

}  // namespace
}  // namespace halvenor::platform
