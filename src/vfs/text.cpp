/*
 * Trims Unicode white space from both ends of a UTF-8 view and encodes code points as UTF-8.
 * Trimming measures one sequence at a time, decodes it and tests the code point, first from the
 * front and then from the back. The result is a view into the caller's bytes, which must outlive
 * it.
 */
#include "vfs/detail/text.h"

#include "platform/utf8.h"

namespace halvenor::vfs::detail {

namespace {

bool is_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Joins the payload bits without checking them, so n must be the measured length of the sequence
// at i. E2 80 83 gives 0x2000 | 0 | 3 = 0x2003, an em space.
std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t n = platform::utf8_sequence_len(s, start);
        if (!n || !is_space(decode(s, start, n))) break;
        start += n;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Steps back over at most three continuation bytes to the lead byte. A sequence that does
        // not end exactly at end stops the trim, so malformed bytes stay.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
        const std::size_t n = platform::utf8_sequence_len(s, begin);
        if (n != end - begin || !is_space(decode(s, begin, n))) break;
        end = begin;
    }
    return s.substr(start, end - start);
}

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

}  // namespace halvenor::vfs::detail
