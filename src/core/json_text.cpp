#include "core/json_text.h"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/utf8.h"

namespace halvenor {

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// The library's writer checks and escapes strings one byte at a time through a UTF-8 decoder, and
// every reply carries a tool's whole value as text, so its strings are written twice. This writer
// gives the same text: strings known valid are escaped in runs, and whatever the fast path does
// not cover (invalid UTF-8, floating-point numbers, binary values) is written by the library.
// Bytes a JSON string cannot hold as they are: controls, the quote and the backslash.
inline bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// Index of the first byte at or after i that is not plain, or s.size().
std::size_t next_special(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1F);
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, last_control), last_control);
        const int hits = _mm_movemask_epi8(
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
        if (hits) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#else
    // Eight bytes at a time while none is a control character, a quote or a backslash.
    for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
        std::memcpy(&w, s.data() + i, 8);
        const auto zero_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
        if (((w - kOnes * 0x20) & ~w & kHigh) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) break;
    }
#endif
    while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// The library's writer checks and escapes strings one byte at a time through a UTF-8 decoder, and
// every reply carries a tool's whole value as text, so its strings are written twice. This writer
// gives the same text: strings known valid are escaped in runs, and whatever the fast path does
// not cover (invalid UTF-8, floating-point numbers, binary values) is written by the library.
void append_escaped(std::string& out, std::string_view s) {
    if (!platform::is_valid_utf8(s)) {
        out += Json(std::string(s)).dump(-1, ' ', false, kReplace);
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + s.size() / 8 + 2);
    out += '"';
    for (std::size_t run = 0;;) {
        const std::size_t i = next_special(s, run);
        out.append(s, run, i - run);
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out.append("\\\"", 2); break;
            case '\\': out.append("\\\\", 2); break;
            case '\b': out.append("\\b", 2); break;
            case '\f': out.append("\\f", 2); break;
            case '\n': out.append("\\n", 2); break;
            case '\r': out.append("\\r", 2); break;
            case '\t': out.append("\\t", 2); break;
            default: {
                const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(u, 6);
            }
        }
        run = i + 1;
    }
    out += '"';
}

// Where the writer's text goes: a string as it is.
struct Plain {
    std::string& out;
    void put(char c) { out += c; }
    void put(std::string_view text) { out.append(text); }
    void spaces(std::size_t n) { out.append(n, ' '); }
    void string(std::string_view s) { append_escaped(out, s); }
};

// The escape of one byte that is not plain, without its backslash: "\"", "\\", "n", "u001f".
std::string_view escape_tail(unsigned char c, char (&u)[5]) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': return "\"";
        case '\\': return "\\";
        case '\b': return "b";
        case '\f': return "f";
        case '\n': return "n";
        case '\r': return "r";
        case '\t': return "t";
        default:
            u[0] = 'u', u[1] = '0', u[2] = '0', u[3] = kHex[c >> 4], u[4] = kHex[c & 0xF];
            return {u, 5};
    }
}

// The escape of a byte that is not plain, itself escaped as a string's inside: the backslash of
// the first escape becomes two, and a quote or backslash after it gains one.
std::string_view escaped_twice(unsigned char c, char (&u)[7]) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': return R"(\\\")";
        case '\\': return R"(\\\\)";
        case '\b': return R"(\\b)";
        case '\f': return R"(\\f)";
        case '\n': return R"(\\n)";
        case '\r': return R"(\\r)";
        case '\t': return R"(\\t)";
        default:
            u[0] = '\\', u[1] = '\\', u[2] = 'u', u[3] = '0', u[4] = '0', u[5] = kHex[c >> 4], u[6] = kHex[c & 0xF];
            return {u, 7};
    }
}

// The same text as Plain gives, escaped as the inside of a JSON string (a tool's value travels as
// the text of its result), written in one pass instead of twice over a copy.
struct Escaping {
    std::string& out;
    void put(char c) { put(std::string_view(&c, 1)); }
    void put(std::string_view text) {  // valid UTF-8, as everything the writer writes
        for (std::size_t run = 0;;) {
            const std::size_t i = next_special(text, run);
            out.append(text, run, i - run);
            if (i == text.size()) return;
            char u[5];
            out += '\\';
            out.append(escape_tail(static_cast<unsigned char>(text[i]), u));
            run = i + 1;
        }
    }
    void spaces(std::size_t n) { out.append(n, ' '); }
    void string(std::string_view s) {
        if (!platform::is_valid_utf8(s)) {
            put(Json(std::string(s)).dump(-1, ' ', false, kReplace));
            return;
        }
        out.reserve(out.size() + s.size() + s.size() / 4 + 4);
        out.append("\\\"", 2);
        for (std::size_t run = 0;;) {
            const std::size_t i = next_special(s, run);
            out.append(s, run, i - run);
            if (i == s.size()) break;
            char u[7];
            out.append(escaped_twice(static_cast<unsigned char>(s[i]), u));
            run = i + 1;
        }
        out.append("\\\"", 2);
    }
};

template <class J, class Out>
void write(Out& out, const J& v, int indent, int depth) {
    const bool pretty = indent >= 0;
    const auto newline = [&](int level) {
        out.put('\n');
        out.spaces(static_cast<std::size_t>(indent * level));
    };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            if (v.empty()) {
                out.put("{}");
                return;
            }
            out.put('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.put(',');
                first = false;
                if (pretty) newline(depth + 1);
                out.string(it.key());
                out.put(pretty ? ": " : ":");
                write(out, it.value(), indent, depth + 1);
            }
            if (pretty) newline(depth);
            out.put('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) {
                out.put("[]");
                return;
            }
            out.put('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.put(',');
                first = false;
                if (pretty) newline(depth + 1);
                write(out, e, indent, depth + 1);
            }
            if (pretty) newline(depth);
            out.put(']');
            return;
        }
        case nlohmann::json::value_t::string:
            out.string(v.template get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::boolean:
            out.put(v.template get<bool>() ? "true" : "false");
            return;
        case nlohmann::json::value_t::null:
            out.put("null");
            return;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: {
            char buf[24];
            const auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>())
                                                  : std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
            out.put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            return;
        }
        default:  // floating-point numbers, binary values, discarded values
            out.put(v.dump(-1, ' ', false, kReplace));
            return;
    }
}

template <class J>
std::string dump(const J& value, int indent) {
    std::string out;
    Plain sink{out};
    write(sink, value, indent, 0);
    return out;
}

}  // namespace

std::string json_pretty(const Json& value) { return dump(value, 2); }
std::string json_pretty(const OrderedJson& value) { return dump(value, 2); }
std::string json_compact(const Json& value) { return dump(value, -1); }
std::string json_compact(const OrderedJson& value) { return dump(value, -1); }

void json_append_string(std::string& out, std::string_view text) { append_escaped(out, text); }

void json_append_pretty_string(std::string& out, const Json& value) {
    Escaping sink{out};
    out += '"';
    write(sink, value, 2, 0);
    out += '"';
}

}  // namespace halvenor
