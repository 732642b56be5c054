#pragma once
// Captured output as text: bytes decoded as UTF-8, each maximal invalid subsequence replaced by
// one U+FFFD (so a multi-byte character cut at a cap becomes a single replacement character).
#include <string>
#include <string_view>

namespace halvenor::platform {

std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace halvenor::platform
