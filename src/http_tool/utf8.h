#pragma once
// UTF-8 checks and lossy decoding. An invalid sequence is its maximal subpart (the longest prefix of
// a well-formed sequence, at least one byte), so each such run becomes exactly one U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::http_tool {

struct Utf8Fault {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence; absent when the text ends inside a sequence.
    std::optional<std::size_t> error_len;
};

// Nothing when the whole text is well-formed UTF-8.
std::optional<Utf8Fault> utf8_check(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace halvenor::http_tool
