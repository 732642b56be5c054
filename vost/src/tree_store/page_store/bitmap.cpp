/*
 * Keeps fixed-length bit sets and, on top of them, a tree of summaries that finds the lowest clear
 * bit by reading one word per level. The bottom level holds the payload, and a bit above it tells
 * whether the 64-bit word it stands for is all ones. Setting or clearing a payload bit therefore
 * updates the path up to the root, and the search follows that path down. Encodings are read back
 * with their shape, summaries and padding checked, because the search relies on all three.
 */
#include "tree_store/page_store/bitmap.h"

#include <bit>

#include "tree_store/page_store/base.h"

namespace vost {

namespace {
constexpr std::uint64_t ALL = ~std::uint64_t{0};

// Adds in 64 bits, so a length near the 32-bit limit does not wrap. 64 bits need one word, 65 need
// two.
std::size_t words_for(std::uint64_t bits) { return static_cast<std::size_t>((bits + 63) / 64); }
}  // namespace

FlatBitmap::FlatBitmap(std::uint32_t len) : len_(len), words_(words_for(len), 0) {}

bool FlatBitmap::get(std::uint32_t i) const {
    VOST_ASSERT(i < len_, "bitmap index out of range");
    return (words_[i / 64] >> (i % 64)) & 1;
}
void FlatBitmap::set(std::uint32_t i) {
    VOST_ASSERT(i < len_, "bitmap index out of range");
    words_[i / 64] |= std::uint64_t{1} << (i % 64);
}
void FlatBitmap::clear(std::uint32_t i) {
    VOST_ASSERT(i < len_, "bitmap index out of range");
    words_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
}

void FlatBitmap::append_to(std::vector<std::uint8_t>& out) const {
    // Appends after whatever the buffer already holds, which lets the tree encoding place its
    // levels back to back.
    std::size_t at = out.size();
    out.resize(at + encoded_len());
    put_u32(out.data() + at, len_);
    for (std::size_t w = 0; w < words_.size(); ++w) put_u64(out.data() + at + 4 + 8 * w, words_[w]);
}

std::vector<std::uint8_t> FlatBitmap::to_bytes() const {
    std::vector<std::uint8_t> out;
    append_to(out);
    return out;
}

Result<FlatBitmap> FlatBitmap::from_bytes(std::span<const std::uint8_t> in) {
    if (in.size() < 4 || (in.size() - 4) % 8 != 0)
        return std::unexpected(StoreError::corrupted("bitmap encoding has a bad length"));
    FlatBitmap b;
    b.len_ = get_u32(in.data());
    std::size_t words = (in.size() - 4) / 8;
    // The stored length must account for exactly the words present, so get, set and clear, which
    // check an index against the length alone, stay inside the vector.
    if (words_for(b.len_) != words)
        return std::unexpected(StoreError::corrupted("bitmap length disagrees with its words"));
    b.words_.resize(words);
    for (std::size_t w = 0; w < words; ++w) b.words_[w] = get_u64(in.data() + 4 + 8 * w);
    return b;
}

// Builds from the payload up until a level fits in one word, then reverses the order. A capacity
// of 1000 gives 16 payload words, then a 16-bit root.
TreeBitmap::TreeBitmap(std::uint32_t capacity) {
    std::vector<FlatBitmap> bottom_up;
    std::uint32_t bits = capacity;
    while (true) {
        FlatBitmap level(bits);
        // Fills whole words, so the padding past the length is set too and a full word compares
        // equal to ALL even when it is only partly used.
        for (auto& w : level.words()) w = ALL;
        bottom_up.push_back(std::move(level));
        if (bits <= 64) break;
        bits = static_cast<std::uint32_t>(words_for(bits));
    }
    levels_.assign(std::make_move_iterator(bottom_up.rbegin()), std::make_move_iterator(bottom_up.rend()));
}

std::uint32_t TreeBitmap::capacity() const { return static_cast<std::uint32_t>(64 * levels_.back().words().size()); }

bool TreeBitmap::get(std::uint32_t i) const { return levels_.back().get(i); }

void TreeBitmap::set(std::uint32_t i) {
    std::size_t h = levels_.size() - 1;
    levels_[h].set(i);
    // Only a word that has just become full can fill its summary bit. For i = 70 that is payload
    // word 1, summarised by bit 1 of the level above.
    bool full = levels_[h].words()[i / 64] == ALL;
    std::uint32_t idx = i / 64;
    while (h > 0) {
        --h;
        if (full)
            levels_[h].set(idx);
        else
            levels_[h].clear(idx);
        // Read after the update, since this word's own fullness is what the next level up records.
        full = levels_[h].words()[idx / 64] == ALL;
        idx /= 64;
    }
}

// A word with a clear bit cannot be full, so every summary bit on the path is cleared without
// looking at the words.
void TreeBitmap::clear(std::uint32_t i) {
    std::size_t h = levels_.size() - 1;
    levels_[h].clear(i);
    std::uint32_t idx = i / 64;
    while (h > 0) {
        --h;
        levels_[h].clear(idx);
        idx /= 64;
    }
}

std::optional<std::uint32_t> TreeBitmap::find_first_unset() const {
    std::uint64_t root = levels_[0].words()[0];
    if (root == ALL) return std::nullopt;
    // Counting trailing ones gives the position of the lowest clear bit, which is also the index
    // of the word to read one level down. Position 1 here and six trailing ones in that word give
    // 1 * 64 + 6 = 70.
    std::uint64_t pos = static_cast<std::uint64_t>(std::countr_one(root));
    for (std::size_t h = 1; h < levels_.size(); ++h) {
        std::uint64_t word = levels_[h].words()[pos];
        VOST_ASSERT(word != ALL, "tree bitmap upper level out of sync");
        pos = pos * 64 + static_cast<std::uint64_t>(std::countr_one(word));
    }
    if (pos >= levels_.back().len()) return std::nullopt;  // only padding left
    return static_cast<std::uint32_t>(pos);
}

bool TreeBitmap::any_unset() const {
    // Relies on set padding: a clear padding bit would make a full bitmap look available.
    for (auto w : levels_.back().words())
        if (w != ALL) return true;
    return false;
}

std::size_t TreeBitmap::encoded_len() const {
    std::size_t n = 4 + 4 * levels_.size();
    for (auto& l : levels_) n += l.encoded_len();
    return n;
}

void TreeBitmap::append_to(std::vector<std::uint8_t>& out) const {
    std::size_t start = out.size();
    // Reserves the offset table first; each entry is filled in once its level is written and its
    // end is known. A single 64-bit level ends at 4 + 4 + 12 = 20.
    out.resize(start + 4 + 4 * levels_.size());
    put_u32(out.data() + start, static_cast<std::uint32_t>(levels_.size()));
    for (std::size_t h = 0; h < levels_.size(); ++h) {
        levels_[h].append_to(out);
        std::size_t end = out.size() - start;
        VOST_ASSERT(end <= UINT32_MAX, "tree bitmap too large");
        // Takes out.data() afresh, because appending the level may have moved the buffer.
        put_u32(out.data() + start + 4 + 4 * h, static_cast<std::uint32_t>(end));
    }
}

std::vector<std::uint8_t> TreeBitmap::to_bytes() const {
    std::vector<std::uint8_t> out;
    append_to(out);
    return out;
}

Result<TreeBitmap> TreeBitmap::from_bytes(std::span<const std::uint8_t> in) {
    auto bad = [](const char* what) { return std::unexpected(StoreError::corrupted(what)); };
    if (in.size() < 4) return bad("tree bitmap truncated");
    std::uint32_t height = get_u32(in.data());
    // Checked before the height is used to size the offset table. At least one level is needed, as
    // the payload is the last one.
    if (height == 0 || height > 8) return bad("tree bitmap has a bad height");
    std::size_t data_start = 4 + 4 * std::size_t{height};
    if (in.size() < data_start) return bad("tree bitmap truncated");
    TreeBitmap t;
    std::size_t start = data_start;
    for (std::uint32_t h = 0; h < height; ++h) {
        std::size_t end = get_u32(in.data() + 4 + 4 * h);
        // Levels are contiguous: each starts where the previous one ended, so an end before the
        // start would make the subtraction below wrap.
        if (end < start || end > in.size()) return bad("tree bitmap offset out of range");
        auto level = FlatBitmap::from_bytes(in.subspan(start, end - start));
        if (!level) return std::unexpected(level.error());
        t.levels_.push_back(std::move(*level));
        start = end;
    }
    // Shape check: the root is one word and each level has one bit per word of the next, so the
    // descent in find_first_unset never leaves a level.
    if (t.levels_[0].len() > 64 || t.levels_.back().len() == 0) return bad("tree bitmap has a bad shape");
    for (std::size_t h = 0; h + 1 < t.levels_.size(); ++h)
        if (t.levels_[h].len() != words_for(t.levels_[h + 1].len())) return bad("tree bitmap has a bad shape");
    // Upper levels must agree with the words below them.
    for (std::size_t h = 0; h + 1 < t.levels_.size(); ++h) {
        // The shape check above gives this level one bit per word below, so below[i] stays in
        // range.
        const auto& below = t.levels_[h + 1].words();
        for (std::uint32_t i = 0; i < t.levels_[h].len(); ++i)
            if (t.levels_[h].get(i) != (below[i] == ALL)) return bad("tree bitmap levels disagree");
    }
    // Padding past the length must be set, or a search could return a bit beyond the capacity.
    for (auto& l : t.levels_) {
        // With a length of 100, rem is 36 and the top 28 bits of the last word must be ones. A
        // remainder of 0 means there is no padding.
        std::uint32_t rem = l.len() % 64;
        if (rem != 0 && (l.words().back() >> rem) != (ALL >> rem)) return bad("tree bitmap padding is clear");
    }
    return t;
}

}  // namespace vost
