/*
 * Checks, repairs, trims and writes UTF-8 text. Everything that judges input rests on valid_at,
 * which accepts one sequence or measures the invalid piece to replace, and valid_prefix repeats it
 * with fast paths for ASCII. utf8_lossy copies the clean prefix whole and goes sequence by
 * sequence only from the first fault on. The functions keep no state, and those that take an index
 * need it to be below the size of the text.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvenor::platform {
namespace {

// Length of the valid sequence at s[i], or 0 with *bad set to the length of the maximal invalid
// subpart to replace (at least 1).
std::size_t valid_at(std::string_view s, std::size_t i, std::size_t* bad) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the second byte's range varies with the lead. E0 and F0 raise its floor to refuse
    // overlong forms, ED lowers its ceiling to refuse surrogates, and F4 lowers it to stop at
    // U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0)
        need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC)
        need = 2;
    else if (c == 0xED)
        need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF)
        need = 2;
    else if (c == 0xF0)
        need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4)
        need = 3, hi = 0x8F;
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
    // The loop passes need only when every byte fitted. Otherwise k counts the lead and the bytes
    // that fitted: E2 82 41 stops at k = 2, so two bytes are replaced and the 41 is read afresh.
    if (k > need) return need + 1;
    *bad = k;
    return 0;
}

// Bytes from the start that form whole valid sequences. Most text is ASCII, so runs of it are
// passed over 32 bytes, then a word, at a time.
std::size_t valid_prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
#if defined(__SSE2__)
        // A set high bit stops this loop at the start of its block, and the word loop and the
        // single steps below then close in on the exact byte.
        for (; i + 32 <= s.size(); i += 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 16));
            if (_mm_movemask_epi8(_mm_or_si128(a, b))) break;
        }
#endif
        for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
            std::memcpy(&w, s.data() + i, 8);
            // The mask tests the top bit of all eight bytes, so the byte order of the machine does
            // not matter.
            if (w & 0x8080808080808080ull) break;
        }
        if (i == s.size()) break;
        if (static_cast<std::uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = valid_at(s, i, &bad);
        if (!n) return i;
        i += n;
    }
    return i;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::size_t i = valid_prefix(s);
    if (i == s.size()) return std::string(s);
    std::string out;
    // A replacement takes three bytes, so the two spare ones cover a single invalid byte without
    // growing the string.
    out.reserve(s.size() + 2);
    out.append(s.substr(0, i));
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = valid_at(s, i, &bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // bad is at least 1, so the loop always moves forward.
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) { return valid_prefix(s) == s.size(); }

std::size_t utf8_sequence_len(std::string_view s, std::size_t i) {
    std::size_t bad = 0;
    return valid_at(s, i, &bad);
}

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
    std::size_t bad = 0;
    const std::size_t n = valid_at(s, i, &bad);
    return n ? n : 1;
}

namespace {

bool is_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Checks nothing: n must be the non-zero length that utf8_sequence_len gave for s[i].
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t n = platform::utf8_sequence_len(s, start);
        if (!n || !is_space(decode(s, start, n))) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Steps back over at most three continuation bytes to find the lead. For E3 80 80 (U+3000)
        // at the end, begin moves back two bytes and n is 3, which matches. A stray continuation
        // byte makes the lengths differ and ends the trim.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
        const std::size_t n = platform::utf8_sequence_len(s, begin);
        if (n != end - begin || !is_space(decode(s, begin, n))) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

// The size of cp alone picks the form, so cp must already be a valid code point. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace halvenor::platform
