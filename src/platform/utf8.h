#pragma once
// Captured output as text: bytes decoded as UTF-8, each maximal invalid subsequence replaced by
// one U+FFFD (so a multi-byte character cut at a cap becomes a single replacement character).
#include <cstdint>
#include <string>
#include <string_view>

namespace halvenor::platform {

std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the well-formed UTF-8 sequence at s[i], or 0 when none starts there.
std::size_t utf8_sequence_len(std::string_view s, std::size_t i);
// Length of the character at s[i]: its UTF-8 sequence, or 1 for a byte that starts none.
std::size_t utf8_char_len(std::string_view s, std::size_t i);
// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view s);
// Appends code point cp as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace halvenor::platform
