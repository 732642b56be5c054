#pragma once
// Text helpers of the path rules and the manifest reader (UTF-8 decoding itself is platform/utf8.h).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace halvenor::vfs::detail {

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim_unicode_space(std::string_view s);
// Appends code point cp as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace halvenor::vfs::detail
