#pragma once
// How the demo shows text: the quoted form, escaped like a debug string. Input that is not valid
// UTF-8 is decoded with U+FFFD first.
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::demo {

// "…" with \" \\ \n \r \t \0 escaped, and \u{hex} for other characters that are not printable or
// are combining marks; everything else, the single quote included, unchanged.
std::string quoted_form(std::string_view text);
// None, or Some(<quoted>).
std::string quoted_form_optional(const std::optional<std::string>& text);

}  // namespace halvenor::demo
