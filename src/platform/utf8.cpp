#include "platform/utf8.h"

#include <cstdint>

namespace halvenor::platform {
namespace {

// Length of the valid sequence at s[i], or 0 with *bad set to the length of the maximal invalid
// subpart to replace (at least 1).
std::size_t valid_at(std::string_view s, std::size_t i, std::size_t* bad) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else {
        *bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const std::uint8_t x = b(i + k);
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) break;
    }
    if (k > need) return need + 1;
    *bad = k;
    return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = valid_at(s, i, &bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = valid_at(s, i, &bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::size_t utf8_sequence_len(std::string_view s, std::size_t i) {
    std::size_t bad = 0;
    return valid_at(s, i, &bad);
}

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
    std::size_t bad = 0;
    const std::size_t n = valid_at(s, i, &bad);
    return n ? n : 1;
}

}  // namespace halvenor::platform
