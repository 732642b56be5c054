#pragma once
// UTF-8 checks for command-line words and environment values, and the lossy decoding used to
// print file contents: one U+FFFD per maximal invalid subpart, as the Unicode Standard recommends.
#include <string>
#include <string_view>

namespace halvenor::cli {

bool valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace halvenor::cli
