// The JSON reader of both front ends. nlohmann's exceptions stop here and become a JsonError whose
// text is "<description> at line L column C".
#include <cstdlib>
#include <optional>
#include <string>

#include "mcp/mcp.h"
#include "platform/utf8.h"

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

// The common document read without the library, whose reader takes every byte through a
// position-keeping get() and copies every token for its error messages: that made reading a request
// cost more than answering it. This reader builds the same value from documents of objects, arrays,
// literals, integers of up to 18 digits and strings of UTF-8 with the short escapes. On anything
// else (a \u escape, a fraction or an exponent, a longer number, any error) it gives up, and the
// library reads the text, so errors, ids to keep and rare forms come out exactly as before. Its
// integers are never ids to keep.
class QuickReader {
  public:
    explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(Json& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        return p_ == end_;
    }

    // An object document read straight into the members the handler reads, the others read and
    // dropped: no tree for the message itself. False for any other document.
    bool read(Message& m) {
        skip_space();
        if (p_ == end_ || *p_ != '{') return false;
        ++p_;
        m.object = true;
        Json dropped;
        const bool read = items('}', [&] {
            std::string key;
            if (!member_name(key)) return false;
            if (key == "params") return params(m);
            std::optional<Json>* kept = key == "method" ? &m.method : key == "id" ? &m.id : nullptr;
            return value(kept ? kept->emplace() : dropped, 1);
        });
        if (!read) return false;
        skip_space();
        return p_ == end_;
    }

  private:
    // An object is taken apart as a call's params; anything else is kept as its value.
    bool params(Message& m) {
        if (p_ < end_ && *p_ == '{') {
            m.params.reset();
            return call_params(m.call.emplace(), 2);
        }
        m.call.reset();
        return value(m.params.emplace(), 1);
    }

    bool call_params(CallParams& c, std::size_t depth) {
        ++p_;
        return items('}', [&] {
            std::string key;
            if (!member_name(key)) return false;
            if (key == "name") {
                if (p_ < end_ && *p_ == '"') {
                    c.other_name.reset();
                    return string(c.name.emplace());
                }
                c.name.reset();
                return value(c.other_name.emplace(), depth);
            }
            if (key == "arguments") {
                if (p_ < end_ && *p_ == '{') return arguments(c.arguments.emplace(), depth + 1);
                Json whole;
                if (!value(whole, depth)) return false;
                c.arguments.emplace(std::move(whole));
                return true;
            }
            if (c.rest.is_null()) c.rest = Json::object();
            return value(c.rest.get_ref<Json::object_t&>()[std::move(key)], depth);
        });
    }

    // The members of a call's arguments, kept one by one: strings as their text.
    bool arguments(Args& args, std::size_t depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        return items('}', [&] {
            std::string key;
            if (!member_name(key)) return false;
            if (p_ < end_ && *p_ == '"') {
                std::string text;
                if (!string(text)) return false;
                args.add_text(std::move(key), std::move(text));
                return true;
            }
            Json member;
            if (!value(member, depth)) return false;
            args.add_value(std::move(key), std::move(member));
            return true;
        });
    }

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // The items of a list whose opening bracket was just read, up to `close`, each read by `item`.
    template <class Item>
    bool items(char close, Item item) {
        skip_space();
        if (p_ < end_ && *p_ == close) {
            ++p_;
            return true;
        }
        for (;;) {
            skip_space();
            if (!item()) return false;
            skip_space();
            if (p_ == end_) return false;
            if (*p_ == close) {
                ++p_;
                return true;
            }
            if (*p_++ != ',') return false;
        }
    }

    // A member's name and its colon, with the space after them.
    bool member_name(std::string& key) {
        if (p_ == end_ || *p_ != '"' || !string(key)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        return true;
    }

    bool value(Json& out, std::size_t depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't':
                return literal("true", out, true);
            case 'f':
                return literal("false", out, false);
            case 'n':
                return literal("null", out, nullptr);
            default:
                return integer(out);
        }
    }

    bool literal(std::string_view word, Json& out, Json v) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        out = std::move(v);
        return true;
    }

    bool object(Json& out, std::size_t depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        return items('}', [&] {
            std::string key;
            // A repeated key: the later value replaces the earlier one, as in the library.
            return member_name(key) && value(members[std::move(key)], depth);
        });
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > kMaxJsonDepth) return false;
        ++p_;
        out = Json::array();
        auto& list = out.get_ref<Json::array_t&>();
        return items(']', [&] { return value(list.emplace_back(), depth); });
    }

    // Escapes give only ASCII, which never continues a sequence, so checking the decoded string
    // checks the text.
    bool string(std::string& s) {
        ++p_;
        bool wide = false;
        for (;;) {
            const char* q = p_;
            while (q < end_) {
                const auto c = static_cast<unsigned char>(*q);
                if (c < 0x20 || c == '"' || c == '\\') break;
                wide |= c >= 0x80;
                ++q;
            }
            s.append(p_, q);
            if (q == end_ || static_cast<unsigned char>(*q) < 0x20) return false;
            if (*q == '"') {
                p_ = q + 1;
                return !wide || platform::is_valid_utf8(s);
            }
            if (q + 1 == end_) return false;
            switch (q[1]) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                default: return false;  // \u and errors
            }
            p_ = q + 2;
        }
    }

    bool integer(Json& out) {
        const char* q = p_;
        const bool negative = *q == '-';
        if (negative) ++q;
        const char* digits = q;
        std::uint64_t v = 0;
        while (q < end_ && *q >= '0' && *q <= '9') v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
        const auto n = static_cast<std::size_t>(q - digits);
        if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
        if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E')) return false;
        if (negative)
            out = -static_cast<std::int64_t>(v);
        else
            out = v;
        p_ = q;
        return true;
    }

    const char* p_;
    const char* const end_;
};

// Parses with the reader given, or the library's own when there is none.
Result<Json> parse_with(std::string_view text, std::optional<std::string>* id_text) {
    if (Json quick; QuickReader(text).read(quick)) return quick;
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
    if (Message quick; QuickReader(text).read(quick)) return quick;
    std::optional<std::string> id_text;
    auto value = parse_with(text, &id_text);
    if (!value) return fail(value.error());
    Message m = message_of(std::move(*value));
    m.id_text = std::move(id_text);
    return m;
}

Json CallParams::tree() && {
    Json out = rest.is_null() ? Json(Json::value_t::object) : std::move(rest);
    auto& members = out.get_ref<Json::object_t&>();
    if (name)
        members["name"] = std::move(*name);
    else if (other_name)
        members["name"] = std::move(*other_name);
    if (arguments) members["arguments"] = arguments->value();
    return out;
}

std::optional<Json> Message::take_params() {
    if (call) return std::move(*call).tree();
    return std::move(params);
}

Message message_of(Json document) {
    Message m;
    if (!document.is_object()) return m;
    m.object = true;
    auto& members = document.get_ref<Json::object_t&>();
    const auto take = [&](std::string_view key, std::optional<Json>& slot) {
        if (auto it = members.find(key); it != members.end()) slot = std::move(it->second);
    };
    take("method", m.method);
    take("id", m.id);
    take("params", m.params);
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
