// A port of the WHATWG basic URL parser: the states that absolute http(s) URLs and references
// against them go through, plus enough of the other schemes to name them in an error. Input bytes
// are UTF-8; every byte outside printable ASCII is percent-encoded where the standard encodes it.
#include "http_tool/url.h"

#include "http_tool/detail/text_libs.h"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace halvenor::http_tool {

namespace {

constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadIdna = "invalid international domain name";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kOpaqueBase = "relative URL with a cannot-be-a-base base";

KernelError url_error(const char* m) { return KernelError::invalid_argument(m); }

// Absent for "file" and for unknown schemes, so a comparison with an actual port number is then
// false.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Special schemes need a different grammar: backslash counts as slash, the host is a domain or IP
// address, and the path has at least one segment.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// These tests take int so that the -1 used for end of input can be passed; it matches none of
// them.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a digit that is_hex() accepts. Setting bit 0x20 folds case: 'F' becomes 'f', which gives 5
// + 10 = 15.
int hex_val(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// ASCII only and independent of the locale; UTF-8 bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already present in the input are kept and not encoded
// twice.
bool in_set(unsigned char c, EncodeSet set) {
    // Controls, DEL and all non-ASCII bytes are encoded in every set, so the switch has to deal
    // with printable ASCII only.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::Path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
                   c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
                   c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
                   c == '\\' || c == ']' || c == '|';
    }
    return false;
}

// Works byte by byte, so a multi-byte character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9".
void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' without two hex digits after it stays literal. Decoded bytes are not scanned
        // again, so "%2541" becomes "%41" and not "A".
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Bytes refused in opaque hosts. '%' is allowed here because those hosts keep their escapes;
// forbidden_domain_char() adds it for domains, which have been decoded by then.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// ---- IPv4 ----

// One part: decimal, octal with a leading 0, hexadecimal with 0x. Absent on bad digits.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    // The prefix picks the radix: "10" is 10, "010" is 8, "0x10" is 16, and "08" fails for its bad
    // octal digit. A lone "0" stays decimal.
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Reached when a bare "0x" has lost its prefix; it counts as zero.
    if (part.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_val(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // The cap is just under 2^40. Another step of at most times 16 plus 15 still fits in 64
        // bits, so long digit strings cannot wrap round to a small value, and the cap exceeds the
        // largest limit in parse_ipv4(), 2^32.
        if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate: already too large
    }
    return v;
}

// Decides whether a host must be an IPv4 address. Only the last label counts, so "foo.1" is then
// rejected by parse_ipv4() and not taken for a domain name.
bool ends_in_a_number(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        auto dot = s.find('.', from);
        parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    // One trailing dot is ignored, so "1.2.3.4." is judged by its "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (std::size_t i = 2; i < last.size(); ++i)
            if (!is_hex(last[i])) return false;
        return true;
    }
    return false;
}

// Accepts one to four parts, the last of which fills all the bytes left over: "127.1" is
// 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        auto dot = s.find('.', from);
        parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    // With n parts the last may use 5 - n bytes: four parts give 2^8, two give 2^24, and one gives
    // 2^32, hence the 64-bit arithmetic. The split yields at least one part, so nums is not empty
    // here.
    const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    std::uint64_t v = nums.back();
    // The leading parts go to the top bytes. For "127.1" this adds 127 << 24 to 1.
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(v);
}

std::string ipv4_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    // Index of the piece after the "::", or -1 while none has been seen.
    int compress = -1;
    std::size_t p = 0;
    // Gives -1 past the end, so lookahead needs no bounds checks. The cast to unsigned char keeps
    // byte 0xFF distinct from that -1.
    auto c = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (c(p) == ':') {
        if (c(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" takes up one zero piece itself, so compress points just past it. The same
        // happens for a "::" further on.
        compress = ++piece;
    }
    while (c(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (c(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        // At most four hex digits, which keeps value within 16 bits. A fifth digit is neither ':'
        // nor the end and fails below.
        while (length < 4 && c(p) != -1 && is_hex(c(p))) {
            value = value * 16 + hex_val(c(p));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hex but turn out to start a dotted IPv4 tail, so they are
            // read again as decimal.
            p -= static_cast<std::size_t>(length);
            // The tail fills two pieces, so it can start at index 6 at the latest.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (c(p) != -1) {
                int v4 = -1;
                if (seen > 0) {
                    if (c(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (c(p) == -1 || !is_digit(c(p))) return std::nullopt;
                while (c(p) != -1 && is_digit(c(p))) {
                    const int n = c(p) - '0';
                    if (v4 == -1)
                        v4 = n;
                    else if (v4 == 0)
                        return std::nullopt;
                    else
                        v4 = v4 * 10 + n;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share a piece: "1.2" gives 1 * 256 + 2 = 0x0102. The index
                // moves on after the second and the fourth.
                a[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 256 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (c(p) == ':') {
            ++p;
            // A single colon at the end, as in "1:", has no piece after it.
            if (c(p) == -1) return std::nullopt;
        } else if (c(p) != -1) {
            return std::nullopt;
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the pieces after "::" to the end, last one first. "1::2:3" is stored as 1,0,2,3
        // with compress 2 and piece 4; two swaps send 3 to index 7 and 2 to index 6, leaving zeros
        // between.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return a;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // Elsewhere the previous piece has already written one colon, so one more completes
            // the "::"; at the start both are needed. 1:0:0:2:0:0:0:3 comes out as "1:0:0:2::3".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const auto v = a[static_cast<std::size_t>(i)];
        std::string h;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (v >> shift) & 15;
            // Drops leading zeros but keeps the last digit, so 0x00a0 gives "a0" and 0 gives "0".
            if (h.empty() && d == 0 && shift > 0) continue;
            h.push_back(kHex[d]);
        }
        out += h;
        if (i != 7) out.push_back(':');
    }
    return out;
}

// ---- domains ----

Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain)
        if (c >= 0x80) ascii = false;
    std::string lowered;
    lowered.reserve(domain.size());
    for (char c : domain) lowered.push_back(lower(c));
    // A label that is already encoded must go through the library even if the name is ASCII, so
    // that it is validated.
    bool punycode = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
    // Plain ASCII names need only lowercasing, so they work even when the IDN library cannot be
    // loaded.
    if (ascii && !punycode) return lowered;
    std::string why;
    const detail::Idn2Api* idn2 = detail::idn2_api(&why);
    // A missing library is reported as a different kind of error from a bad name, because the
    // input is not at fault.
    if (!idn2) return fail(KernelError::other(why));
    char* out = nullptr;
    const int rc = idn2->to_ascii_8z(lowered.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || !out) {
        if (out) idn2->free(out);
        return fail(url_error(kBadIdna));
    }
    std::string result(out);
    // The buffer belongs to the library, so it is copied first and released with the library's own
    // free.
    idn2->free(out);
    for (auto& c : result) c = lower(c);
    return result;
}

// Returns the serialized host and writes kind on success only; on failure the caller's value is
// unchanged.
Result<std::string> host_parse(std::string_view input, bool special, HostKind& kind) {
    if (!input.empty() && input.front() == '[') {
        // Also rejects a lone "[", whose last byte is the bracket itself, so the substr below has
        // at least two bytes to work with.
        if (input.back() != ']') return fail(url_error(kBadIpv6));
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return fail(url_error(kBadIpv6));
        kind = HostKind::Ipv6;
        return "[" + ipv6_text(*a) + "]";
    }
    // Opaque hosts are neither decoded nor lowercased, and an empty one is allowed.
    if (!special) {
        std::string out;
        for (unsigned char c : input) {
            if (forbidden_host_char(c)) return fail(url_error(kBadDomainChar));
            encode_into(out, c, EncodeSet::C0);
        }
        kind = out.empty() ? HostKind::Empty : HostKind::Opaque;
        return out;
    }
    if (input.empty()) return fail(url_error(kEmptyHost));
    // Decoding comes before the character check, so an escaped delimiter cannot slip through:
    // "a%2Fb" becomes "a/b" and is refused.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return fail(ascii.error());
    // The IDN mapping can drop characters, so a host that was not empty may be empty now.
    if (ascii->empty()) return fail(url_error(kEmptyHost));
    for (unsigned char c : *ascii)
        if (forbidden_domain_char(c)) return fail(url_error(kBadDomainChar));
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return fail(url_error(kBadIpv4));
        kind = HostKind::Ipv4;
        return ipv4_text(*v4);
    }
    kind = HostKind::Domain;
    return std::move(*ascii);
}

// ---- the state machine ----

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Path segments are compared after encoding, which leaves '%' alone, so escaped dots have to be
// recognised here too.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s == "..") return true;
    // Four bytes is one plain dot and one escaped dot in either order; six is two escaped dots.
    if (s.size() == 4)
        return (s.substr(0, 1) == "." && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) ||
               ((s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.');
    if (s.size() == 6)
        return (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && (s.substr(3) == "%2e" || s.substr(3) == "%2E");
    return false;
}

// Accepts "C:" and, unless normalized_only is set, the older "C|" form.
bool windows_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// While parsing, a hierarchical path lives in segments, and url.path is joined from them at the
// end of run(). An opaque path is written straight into url.path.
struct Parsed {
    Url url;
    std::vector<std::string> segments;
    bool opaque = false;
};

void shorten_path(Parsed& p) {
    // ".." does not climb above the drive of a file URL: "/C:/.." keeps "C:".
    if (p.url.scheme == "file" && p.segments.size() == 1 && windows_drive_letter(p.segments[0], true)) return;
    // At the root there is nothing to remove, so surplus ".." segments are ignored.
    if (!p.segments.empty()) p.segments.pop_back();
}

// Runs the state machine over the cleaned input. base may be null; if given, its segments and
// opaque flag must be filled in as parse_url() does, because relative references read them instead
// of url.path.
Result<Parsed> run(std::string_view raw, const Parsed* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string input;
    for (std::size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);

    Parsed out;
    Url& url = out.url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign = false, inside_brackets = false, password_token = false;
    std::size_t p = 0;
    const std::size_t n = input.size();
    // Gives -1 at the end of input, which the states treat as one more character that closes
    // whatever is open.
    auto ch = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
    auto special = [&] { return is_special_scheme(url.scheme); };
    auto take_base_host = [&] {
        url.host = base->url.host;
        url.host_kind = base->url.host_kind;
    };
    auto take_base_authority = [&] {
        url.username = base->url.username;
        url.password = base->url.password;
        take_base_host();
        url.port = base->url.port;
    };
    // '?' and '#' open the query and the fragment wherever a path may end.
    auto open_query_or_fragment = [&](int c) {
        if (c == '?') {
            // An empty but present query differs from an absent one: "/a?" keeps its '?'. The
            // Query and Fragment states dereference these optionals, so they must be set before
            // the switch.
            url.query = "";
            state = State::Query;
        } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
        } else {
            return false;
        }
        return true;
    };
    // A relative reference without its own path starts from the base's path and query.
    auto continue_from_base_path = [&](int c) {
        out.segments = base->segments;
        url.query = base->url.query;
        // Against "/a/b?x": an empty reference keeps path and query, "#f" keeps both, "?y"
        // replaces the query, and "c" drops the query and the last segment to give "/a/c".
        if (!open_query_or_fragment(c) && c != -1) {
            url.query.reset();
            shorten_path(out);
            state = State::Path;
            --p;
        }
    };

    // States step back with --p and the loop's ++p undoes it. At p = 0 the unsigned index wraps to
    // its maximum and returns to 0, which is well defined.
    for (;; ++p) {
        const int c = ch(p);
        switch (state) {
            case State::SchemeStart:
                if (c != -1 && is_alpha(c)) {
                    buffer.push_back(lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;
            case State::Scheme:
                if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url.scheme = buffer;
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::File;
                    } else if (special() && base && base->url.scheme == url.scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (ch(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        out.opaque = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // What looked like a scheme was not one, as in "foo/bar", so reading starts
                    // again; the loop's ++p makes this 0.
                    p = static_cast<std::size_t>(-1);
                }
                break;
            case State::NoScheme:
                if (!base) return fail(url_error(kNoBase));
                // An opaque path has no segments to resolve against, so such a base accepts a
                // fragment and nothing else.
                if (base->opaque && c != '#') return fail(url_error(kOpaqueBase));
                if (base->opaque && c == '#') {
                    url.scheme = base->url.scheme;
                    out.segments = base->segments;
                    out.opaque = true;
                    url.path = base->url.path;
                    url.query = base->url.query;
                    url.fragment = "";
                    state = State::Fragment;
                } else if (base->url.scheme != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;
            case State::SpecialRelativeOrAuthority:
                if (c == '/' && ch(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            // Reached only with a base, so base is dereferenced without a check.
            case State::Relative:
                url.scheme = base->url.scheme;
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (special() && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    take_base_authority();
                    continue_from_base_path(c);
                }
                break;
            case State::RelativeSlash:
                // A second slash, as in "//host/x", starts a new authority and takes nothing but
                // the scheme from the base.
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // One slash, as in "/x", keeps the base's user, host and port but replaces the
                    // whole path.
                    take_base_authority();
                    state = State::Path;
                    --p;
                }
                break;
            case State::SpecialAuthoritySlashes:
                if (c == '/' && ch(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    // An earlier '@' belonged to the user info after all and is put back escaped:
                    // "a@b@host" gives the user "a%40b".
                    if (at_sign) buffer.insert(0, "%40");
                    at_sign = true;
                    for (unsigned char bc : buffer) {
                        // The first ':' separates user from password; later ones are data and are
                        // encoded.
                        if (bc == ':' && !password_token) {
                            password_token = true;
                            continue;
                        }
                        encode_into(password_token ? url.password : url.username, bc, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign && buffer.empty()) return fail(url_error(kEmptyHost));
                    // The buffer holds the bytes since the last '@', which are the host and port.
                    // Going back by its size plus one, with the loop's ++p, puts the Host state on
                    // the first of them.
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Host:
                // Inside brackets a colon is part of the IPv6 address, so "[::1]:80" is split at
                // its last colon.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(url_error(kEmptyHost));
                    auto host = host_parse(buffer, special(), url.host_kind);
                    if (!host) return fail(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::Port;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    // Leaves the delimiter for PathStart, which needs it to tell path, query and
                    // fragment apart.
                    --p;
                    if (special() && buffer.empty()) return fail(url_error(kEmptyHost));
                    auto host = host_parse(buffer, special(), url.host_kind);
                    if (!host) return fail(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Port:
                if (c != -1 && is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        if (buffer.size() > 5 || std::strtoul(buffer.c_str(), nullptr, 10) > 65535)
                            return fail(url_error(kBadPort));
                        const auto port = static_cast<std::uint16_t>(std::strtoul(buffer.c_str(), nullptr, 10));
                        if (default_port(url.scheme) == port)
                            url.port.reset();
                        else
                            url.port = port;
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(url_error(kBadPort));
                }
                break;
            case State::File:
                url.scheme = "file";
                url.host.clear();
                url.host_kind = HostKind::Empty;
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->url.scheme == "file") {
                    take_base_host();
                    continue_from_base_path(c);
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    // "/x" against a file base stays on that base's host.
                    if (base && base->url.scheme == "file") take_base_host();
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer)) {
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host.clear();
                        url.host_kind = HostKind::Empty;
                        state = State::PathStart;
                    } else {
                        auto host = host_parse(buffer, true, url.host_kind);
                        if (!host) return fail(host.error());
                        // "localhost" in a file URL means the same as no host, so both end up as
                        // Empty.
                        url.host = *host == "localhost" ? "" : std::move(*host);
                        if (url.host.empty()) url.host_kind = HostKind::Empty;
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::PathStart:
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (!open_query_or_fragment(c) && c != -1) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    if (double_dot(buffer)) {
                        shorten_path(out);
                        // A closing ".." leaves a directory: "/a/b/.." becomes "/a/". When a slash
                        // follows, the next segment supplies what comes after it.
                        if (!slash) out.segments.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        out.segments.emplace_back();
                    } else if (!single_dot(buffer)) {
                        // A drive letter counts only as the first segment of a file URL, where
                        // "C|" is rewritten to "C:".
                        if (url.scheme == "file" && out.segments.empty() && windows_drive_letter(buffer))
                            buffer[1] = ':';
                        out.segments.push_back(buffer);
                    }
                    buffer.clear();
                    open_query_or_fragment(c);
                } else {
                    // Encoded as it is buffered, so the dot checks above see the encoded form and
                    // the segment can be stored unchanged.
                    encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            case State::OpaquePath:
                if (!open_query_or_fragment(c) && c != -1)
                    encode_into(url.path, static_cast<unsigned char>(c), EncodeSet::C0);
                break;
            case State::Query:
                if (c == '#' || c == -1) {
                    // The encoding waits until the query is complete; special schemes also escape
                    // the single quote.
                    for (unsigned char qc : buffer)
                        encode_into(*url.query, qc, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;
            case State::Fragment:
                if (c != -1) encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        // Ends only when the state has consumed the end of input. After --p the index is below n,
        // or at its maximum when n is 0, and the maximum also marks the restart in the Scheme
        // state; both need another round.
        if (c == -1 && p >= n && p != static_cast<std::size_t>(-1)) break;
    }
    if (!out.opaque) {
        url.path.clear();
        // Each segment brings its own slash: none gives "", one empty segment gives "/", and "a"
        // followed by an empty one gives "/a/".
        for (const auto& s : out.segments) url.path += "/" + s;
    }
    // Catches a special URL that took over a missing host from its base; file URLs are exempt.
    if (url.host_kind == HostKind::None && is_special_scheme(url.scheme) && url.scheme != "file")
        return fail(url_error(kEmptyHost));
    return out;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// The explicit port, else the scheme's default, else 0 for schemes that have none.
std::uint16_t Url::effective_port() const {
    if (port) return *port;
    return default_port(scheme).value_or(0);
}

std::string Url::href() const {
    std::string s = scheme + ":";
    // None means there was no authority at all; an Empty host still gets its "//".
    if (host_kind != HostKind::None) {
        s += "//";
        if (!username.empty() || !password.empty()) {
            s += username;
            if (!password.empty()) s += ":" + password;
            s += "@";
        }
        s += host;
        if (port) s += ":" + std::to_string(*port);
    }
    s += path;
    if (query) s += "?" + *query;
    if (fragment) s += "#" + *fragment;
    return s;
}

// Drops user, password and fragment; the query stays in the result.
std::string Url::redacted() const {
    Url copy = *this;
    copy.username.clear();
    copy.password.clear();
    copy.fragment.reset();
    return copy.href();
}

// Strips the brackets from an IPv6 host, so "[::1]" gives "::1". Other hosts, domain names
// included, are returned as they are.
std::string Url::ip_text() const {
    if (host_kind == HostKind::Ipv6) return host.substr(1, host.size() - 2);
    return host;
}

Result<Url> parse_url(std::string_view input) {
    auto r = run(input, nullptr);
    if (!r) return fail(r.error());
    return std::move(r->url);
}

Result<Url> parse_url(std::string_view input, const Url& base) {
    Parsed pb;
    pb.url = base;
    std::string_view path = base.path;
    // Splits the path back into the segments run() works on: "/a/b" gives "a" and "b", and "/"
    // gives one empty segment, so that joining them yields the same path again.
    if (!base.path.empty() && base.path.front() == '/') {
        path.remove_prefix(1);
        for (;;) {
            auto slash = path.find('/');
            pb.segments.emplace_back(path.substr(0, slash));
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
    } else if (!base.path.empty()) {
        // A path that does not start with a slash is taken to be opaque, as in "mailto:x", and
        // run() then accepts fragment references only.
        pb.opaque = true;
    }
    auto r = run(input, &pb);
    if (!r) return fail(r.error());
    return std::move(r->url);
}

// Applies the rules for special schemes, so an empty host is an error. kind may be null; on
// failure it receives None.
Result<std::string> parse_host(std::string_view input, HostKind* kind) {
    HostKind k = HostKind::None;
    auto r = host_parse(input, true, k);
    if (kind) *kind = k;
    return r;
}

}  // namespace halvenor::http_tool
