#pragma once
// UTF-8 helpers shared by the path rules, the scan, the manifest reader and the alias reader.
#include <cstdint>
#include <string>
#include <string_view>

namespace halvenor::vfs::detail {

// Lossy UTF-8: every maximal invalid subpart becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the character at s[i]: its UTF-8 sequence, or 1 for a byte that starts none.
std::size_t utf8_char_len(std::string_view s, std::size_t i);
// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode_space(std::string_view s);
// Appends code point cp as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace halvenor::vfs::detail
