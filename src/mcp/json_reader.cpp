// The JSON reader of both front ends. nlohmann's exceptions stop here and become a JsonError whose
// text is "<description> at line L column C".
#include <cstdlib>
#include <optional>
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

// Builds the document as the library's own reader does, and keeps the text of a top-level "id"
// that is a number with a fraction or an exponent or beyond 64 bits: such a number would not be
// written back as it was read.
class IdKeepingReader : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    IdKeepingReader(Json& root, std::optional<std::string>& id_text)
        : json_sax_dom_parser(root, true), id_text_(id_text) {}

    bool start_object(std::size_t n) {
        ++depth_;
        at_id_ = false;
        return json_sax_dom_parser::start_object(n);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool start_array(std::size_t n) {
        ++depth_;
        at_id_ = false;
        return json_sax_dom_parser::start_array(n);
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    bool key(string_t& k) {
        at_id_ = depth_ == 1 && k == "id";
        return json_sax_dom_parser::key(k);
    }
    bool number_float(number_float_t value, const string_t& text) {
        if (at_id_ && depth_ == 1) id_text_ = text;
        return json_sax_dom_parser::number_float(value, text);
    }
    // A later value of a repeated "id" replaces the earlier one, as in the document.
    bool number_integer(number_integer_t value) { return forget_id() && json_sax_dom_parser::number_integer(value); }
    bool number_unsigned(number_unsigned_t value) {
        return forget_id() && json_sax_dom_parser::number_unsigned(value);
    }
    bool string(string_t& value) { return forget_id() && json_sax_dom_parser::string(value); }
    bool boolean(bool value) { return forget_id() && json_sax_dom_parser::boolean(value); }
    bool null() { return forget_id() && json_sax_dom_parser::null(); }

  private:
    bool forget_id() {
        if (at_id_ && depth_ == 1) id_text_.reset();
        return true;
    }

    std::optional<std::string>& id_text_;
    std::size_t depth_ = 0;
    bool at_id_ = false;
};

// Parses with the reader given, or the library's own when there is none.
Result<Json> parse_with(std::string_view text, std::optional<std::string>* id_text) {
    if (auto at = too_deep_at(text); at != std::string_view::npos) {
        JsonError e{"recursion limit exceeded", 0, 0};
        position_of(text, at + 1, e.line, e.column);
        return fail(KernelError::json(std::move(e)));
    }
    try {
        if (!id_text) return Json::parse(text.begin(), text.end());
        Json root;
        IdKeepingReader reader(root, *id_text);
        Json::sax_parse(text.begin(), text.end(), &reader);
        return root;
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

}  // namespace

Result<Json> parse_json(std::string_view text) { return parse_with(text, nullptr); }

Result<Message> parse_message(std::string_view text) {
    Message m;
    auto value = parse_with(text, &m.id_text);
    if (!value) return fail(value.error());
    m.value = std::move(*value);
    return m;
}

std::string reply_text(const Json& reply, const std::optional<std::string>& id_text) {
    if (!id_text || !reply.is_object() || !reply.contains("id")) return json_compact(reply);
    std::string out = "{";
    for (const auto& [key, value] : reply.items()) {
        if (out.size() > 1) out += ',';
        out += json_compact(Json(key)) + ':';
        out += key == "id" ? *id_text : json_compact(value);
    }
    return out + '}';
}

}  // namespace halvenor::mcp
