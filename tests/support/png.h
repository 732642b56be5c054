/*
 * Walks the chunks once, checking bounds and CRC, taking the dimensions and pixel format from IHDR
 * and collecting the IDAT data. After IEND it inflates that data and compares its length with the
 * size the header implies. Any mismatch gives nullopt; pixel values and row filters are not
 * examined.
 */
#pragma once
// Decodes a PNG far enough to know it is one: the signature, every chunk's CRC, the header, and
// the image data inflated to exactly the size its header promises.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::testing {

struct PngSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline std::optional<PngSize> decode_png(std::string_view bytes) {
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (!bytes.starts_with(signature)) return std::nullopt;
    const auto u32 = [](std::string_view s, std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
    };
    PngSize size;
    unsigned channels = 0, depth = 0;
    std::string idat;
    bool ended = false;
    // 12 is the fixed cost of a chunk: 4 bytes each for length, type and CRC.
    for (std::size_t at = signature.size(); at + 12 <= bytes.size() && !ended;) {
        const std::uint32_t len = u32(bytes, at);
        if (at + 12 + len > bytes.size()) return std::nullopt;
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::string_view data = bytes.substr(at + 8, len);
        // The CRC covers the type and the data but not the length, so the two are chained.
        const auto crc = crc32(crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4),
                               reinterpret_cast<const Bytef*>(data.data()), len);
        if (crc != u32(bytes, at + 8 + len)) return std::nullopt;
        if (type == "IHDR") {
            // The fixed length also guards the reads up to data[12] below.
            if (len != 13) return std::nullopt;
            size = {u32(data, 0), u32(data, 4)};
            depth = static_cast<unsigned char>(data[8]);
            // Maps the colour type to samples per pixel; a palette image (3) stores one index per
            // pixel.
            switch (static_cast<unsigned char>(data[9])) {
                case 0: channels = 1; break;
                case 2: channels = 3; break;
                case 3: channels = 1; break;
                case 4: channels = 2; break;
                case 6: channels = 4; break;
                default: return std::nullopt;
            }
            if (data[12] != 0) return std::nullopt;  // interlaced images are not expected here
        } else if (type == "IDAT") {
            // The chunks form one compressed stream, so they are joined before inflating.
            idat.append(data);
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + len;
    }
    if (!ended || size.width == 0 || size.height == 0 || channels == 0) return std::nullopt;
    // Each row has a filter byte and is padded to whole bytes: 10 pixels of 1 bit take 1 + 17 / 8
    // = 3 bytes.
    const std::uint64_t row = 1 + (std::uint64_t{size.width} * channels * depth + 7) / 8;
    const std::uint64_t want = row * size.height;
    // The spare byte lets data that is one byte too long show up as got != want.
    std::string raw(want + 1, '\0');
    uLongf got = static_cast<uLongf>(raw.size());
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &got, reinterpret_cast<const Bytef*>(idat.data()),
                   static_cast<uLong>(idat.size())) != Z_OK ||
        got != want)
        return std::nullopt;
    return size;
}

}  // namespace halvenor::testing
