// Flat and hierarchical bitmaps used by the page allocators.
//
// FlatBitmap encoding: u32 length in bits, then ceil(length / 64) u64 words, bit i in word i / 64
// at position i % 64.
// TreeBitmap encoding: u32 height h, h u32 end offsets (from the start of the encoding), then the
// levels root first, each as a FlatBitmap encoding. An upper-level bit is set exactly when the
// word it stands for is all ones; padding bits past the capacity are set. A clear payload bit
// means "available".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace vost {

class FlatBitmap {
  public:
    FlatBitmap() = default;
    // All bits clear.
    explicit FlatBitmap(std::uint32_t len);

    std::uint32_t len() const { return len_; }
    bool get(std::uint32_t i) const;
    void set(std::uint32_t i);
    void clear(std::uint32_t i);
    const std::vector<std::uint64_t>& words() const { return words_; }
    std::vector<std::uint64_t>& words() { return words_; }

    std::size_t encoded_len() const { return 4 + 8 * words_.size(); }
    void append_to(std::vector<std::uint8_t>& out) const;
    std::vector<std::uint8_t> to_bytes() const;
    static Result<FlatBitmap> from_bytes(std::span<const std::uint8_t> in);

    bool operator==(const FlatBitmap&) const = default;

  private:
    std::uint32_t len_ = 0;
    std::vector<std::uint64_t> words_;
};

class TreeBitmap {
  public:
    TreeBitmap() = default;
    // Every payload bit set: nothing available.
    explicit TreeBitmap(std::uint32_t capacity);

    std::uint32_t get_height() const { return static_cast<std::uint32_t>(levels_.size()); }
    // Number of payload bits the bottom level has room for (a multiple of 64).
    std::uint32_t capacity() const;
    // Length of the bottom level in bits.
    std::uint32_t len() const { return levels_.empty() ? 0 : levels_.back().len(); }
    bool get(std::uint32_t i) const;
    void set(std::uint32_t i);
    void clear(std::uint32_t i);
    std::optional<std::uint32_t> find_first_unset() const;
    // True when some payload word is not all ones.
    bool any_unset() const;

    std::size_t encoded_len() const;
    void append_to(std::vector<std::uint8_t>& out) const;
    std::vector<std::uint8_t> to_bytes() const;
    static Result<TreeBitmap> from_bytes(std::span<const std::uint8_t> in);

    bool operator==(const TreeBitmap&) const = default;

  private:
    std::vector<FlatBitmap> levels_;  // root first
};

}  // namespace vost
