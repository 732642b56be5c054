#pragma once
// The mixed-size test corpus shared by the snapshot measurements and their baselines.
// File i: "docs/file-" i (at least three digits) ".bin"; 131,072 bytes when i is a multiple of 20,
// else 16,384 when a multiple of 5, else 512 + 128 * (i mod 7); byte k is (31 i + 17 k) mod 251.
// A rewritten file differs from the original in its first byte only (xor 0x5A).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/error.h"

namespace halvenor::bench {

struct CorpusFile {
    std::string path;
    std::string bytes;
};

CorpusFile corpus_file(std::uint64_t index);
CorpusFile rewritten_corpus_file(std::uint64_t index);

// Plain directory operations for the host baselines; failures are the I/O error.
Result<void> write_corpus_dir(const std::filesystem::path& dir, std::uint64_t n);
Result<void> rewrite_dir_files(const std::filesystem::path& dir, std::uint64_t count);
// Copies the tree (files with their attributes, replacing existing ones); links are skipped.
Result<void> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);
// Removes the directory with everything under it; failures, "does not exist" included, are ignored.
void remove_tree(const std::filesystem::path& dir);

}  // namespace halvenor::bench
