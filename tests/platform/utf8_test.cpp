#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace halvenor::platform {
namespace {

TEST(Utf8, LossyDecodingReplacesMaximalInvalidSubparts) {
    const std::string R = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"h\xC3\xA9llo", "h\xC3\xA9llo"},
        {"cut \xC3", "cut " + R},                    // a two-byte character cut at the end
        {"\xE2\x82", R},                             // a three-byte character cut after two bytes: one U+FFFD
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},  // four bytes
        {"\xF0\x9F\x98", R},
        {"\xC0\xAF", R + R},          // overlong: each byte on its own
        {"\xED\xA0\x80", R + R + R},  // a surrogate
        {"\xFF"
         "a\x80",
         R + "a" + R},
        {std::string("\0x", 2), std::string("\0x", 2)},
        {"", ""},
        {"\xE2\x82"
         "A",
         R + "A"},                            // the subpart ends before the ASCII byte
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\x80\x80", R + R},                  // lone continuation bytes
        // Long ASCII runs around faults, at and off eight-byte boundaries.
        {"abcdefgh\xFFijklmnopq", "abcdefgh" + R + "ijklmnopq"},
        {"abcdefghijk\xC3\xA9lmnopqrstuvwxyz\xE2\x82", "abcdefghijk\xC3\xA9lmnopqrstuvwxyz" + R},
        {"0123456\x80" "01234567", "0123456" + R + "01234567"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(utf8_lossy(in), want);
        EXPECT_EQ(is_valid_utf8(in), in == want);
    }
    // A character, a bad byte and a cut one at every place across the edges of 8- and 32-byte runs.
    for (std::size_t at = 0; at <= 70; ++at) {
        const std::string before(at, 'a'), after(70 - at, 'b');
        EXPECT_TRUE(is_valid_utf8(before + "\xC3\xA9" + after)) << at;
        EXPECT_EQ(utf8_lossy(before + "\xFF" + after), before + R + after) << at;
        EXPECT_EQ(utf8_lossy(before + "\xE2\x82"), before + R) << at;
    }
}

TEST(Utf8, CharLenIsTheSequenceOrOneByte) {
    EXPECT_EQ(utf8_char_len("a", 0), 1u);
    EXPECT_EQ(utf8_char_len("\xC3\xA9", 0), 2u);
    EXPECT_EQ(utf8_char_len("x\xF0\x9F\x98\x80", 1), 4u);
    EXPECT_EQ(utf8_char_len("\xE2\x82", 0), 1u);
    EXPECT_EQ(utf8_char_len("\xFF", 0), 1u);
}

}  // namespace
}  // namespace halvenor::platform
