// The JSON reader of both front ends. nlohmann's exceptions stop here and become a JsonError whose
// text is "<description> at line L column C".
#include <cstdlib>
#include <string>

#include "mcp/mcp.h"

namespace halvenor::mcp {

namespace {

// Position (1-based line and column) of byte index i.
void position_of(std::string_view text, std::size_t i, std::uint64_t& line, std::uint64_t& column) {
    line = 1;
    column = 0;
    for (std::size_t k = 0; k < i && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    if (column == 0) column = 1;
}

// Index of the byte where nesting first exceeds the limit, or npos. Strings are skipped.
std::size_t too_deep_at(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return std::string_view::npos;
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> the tail.
std::string description(const std::string& what) {
    const auto colon = what.find(": ");
    std::string d = colon == std::string::npos ? what : what.substr(colon + 2);
    return d;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
    if (auto at = too_deep_at(text); at != std::string_view::npos) {
        JsonError e{"recursion limit exceeded", 0, 0};
        position_of(text, at + 1, e.line, e.column);
        return fail(KernelError::json(std::move(e)));
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& ex) {
        const std::string what = ex.what();
        JsonError e{description(what), 0, 0};
        if (auto at = what.find(" at line "); at != std::string::npos) {
            char* end = nullptr;
            e.line = std::strtoull(what.c_str() + at + 9, &end, 10);
            if (auto col = what.find("column ", at); col != std::string::npos)
                e.column = std::strtoull(what.c_str() + col + 7, nullptr, 10);
        } else {
            position_of(text, ex.byte, e.line, e.column);
        }
        return fail(KernelError::json(std::move(e)));
    } catch (const std::exception& ex) {
        return fail(KernelError::json({ex.what(), 0, 0}));
    }
}

}  // namespace halvenor::mcp
