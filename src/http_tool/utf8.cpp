#include "http_tool/utf8.h"

namespace halvenor::http_tool {

namespace {

// Length of the well-formed sequence at i, or 0 with bad set to the maximal subpart's length
// (0 meaning the input ended inside a sequence that was valid so far).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            bad = 0;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return need;
}

}  // namespace

std::optional<Utf8Fault> utf8_check(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(s, i, bad);
        if (n == 0) {
            Utf8Fault f{i, std::nullopt};
            if (bad != 0) f.error_len = bad;
            return f;
        }
        i += n;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(s, i, bad);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        i += bad == 0 ? s.size() - i : bad;
    }
    return out;
}

}  // namespace halvenor::http_tool
