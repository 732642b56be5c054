/*
 * Pins the generated corpus to literal names, sizes and bytes, then checks the directory helpers
 * against the generator. The order matters when reading failures: the disk tests compare files
 * with corpus_file() and rewritten_corpus_file(), so a fault in the generator shows only in the
 * first two tests. Benchmarks that share this corpus are comparable only while these values stay
 * the same.
 */
#include "bench/corpus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace halvenor::bench {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns at most n leading bytes, fewer if the input is shorter. The cast to unsigned char keeps
// bytes above 127 from turning negative.
std::vector<int> head(const std::string& bytes, std::size_t n) {
    std::vector<int> out;
    for (std::size_t i = 0; i < n && i < bytes.size(); ++i) out.push_back(static_cast<unsigned char>(bytes[i]));
    return out;
}

TEST(Corpus, NamesSizesAndBytes) {
    // The rows cover three size classes: 131072 bytes at 0, 20 and 1000, 16384 at 5, and 512 + 128
    // * (i % 7) for the others, so file 6 has 1280 and file 123 has 1024. The number in the name
    // is padded to three digits and grows to four at 1000.
    const std::tuple<std::uint64_t, const char*, std::size_t> cases[] = {
        {0, "docs/file-000.bin", 131072},
        {1, "docs/file-001.bin", 640},
        {5, "docs/file-005.bin", 16384},
        {6, "docs/file-006.bin", 1280},
        {7, "docs/file-007.bin", 512},
        {20, "docs/file-020.bin", 131072},
        {123, "docs/file-123.bin", 512 + 128 * (123 % 7)},
        {1000, "docs/file-1000.bin", 131072},
    };
    for (const auto& [i, name, size] : cases) {
        const CorpusFile f = corpus_file(i);
        EXPECT_EQ(f.path, name);
        EXPECT_EQ(f.bytes.size(), size) << i;
        // ASSERT stops at the first bad byte; EXPECT could report up to 131072 failures for one
        // file.
        for (char c : f.bytes) ASSERT_LT(static_cast<unsigned char>(c), 251);
    }
    // Neighbouring bytes differ by 17, and file 1 starts 31 higher than file 0.
    EXPECT_EQ(head(corpus_file(0).bytes, 4), (std::vector<int>{0, 17, 34, 51}));
    EXPECT_EQ(head(corpus_file(1).bytes, 4), (std::vector<int>{31, 48, 65, 82}));
    EXPECT_EQ(head(rewritten_corpus_file(0).bytes, 3), (std::vector<int>{90, 17, 34}));
    // Rewriting changes only the first byte, by an exclusive or with 90: 0 becomes 90 and 31
    // becomes 69. The size stays the same.
    EXPECT_EQ(head(rewritten_corpus_file(1).bytes, 3), (std::vector<int>{69, 48, 65}));
    EXPECT_EQ(rewritten_corpus_file(3).bytes.substr(1), corpus_file(3).bytes.substr(1));
}

TEST(Corpus, TotalSizes) {
    // For 12 files: 131072 for file 0, 2 * 16384 for files 5 and 10, and 7552 for the other nine,
    // together 171392. The three counts are the corpus sizes that run_parameters returns.
    for (const auto& [n, total] : {std::pair<std::uint64_t, std::uint64_t>{12, 171392}, {50, 543488}, {200, 1944832}}) {
        std::uint64_t sum = 0;
        for (std::uint64_t i = 0; i < n; ++i) sum += corpus_file(i).bytes.size();
        EXPECT_EQ(sum, total) << n;
    }
}

TEST(CorpusDir, WriteRewriteAndCopyTree) {
    TempDir dir;
    const fs::path work = dir.path() / "a" / "work";
    ASSERT_TRUE(write_corpus_dir(work, 7));
    EXPECT_TRUE(slurp(work / "docs/file-006.bin") == corpus_file(6).bytes);
    // A count of 2 rewrites files 0 and 1; file 2 is checked to be untouched.
    ASSERT_TRUE(rewrite_dir_files(work, 2));
    EXPECT_TRUE(slurp(work / "docs/file-001.bin") == rewritten_corpus_file(1).bytes);
    EXPECT_TRUE(slurp(work / "docs/file-002.bin") == corpus_file(2).bytes);

    // Adds the two entries that a copy of plain files would not cover: an empty directory, which
    // is kept, and a link.
    fs::create_directories(work / "empty");
    fs::create_symlink(work / "docs/file-000.bin", work / "link.bin");
    const fs::path copy = dir.path() / "copy";
    ASSERT_TRUE(copy_tree(work, copy));
    EXPECT_TRUE(slurp(copy / "docs/file-001.bin") == rewritten_corpus_file(1).bytes);
    EXPECT_TRUE(slurp(copy / "docs/file-000.bin") == rewritten_corpus_file(0).bytes);
    EXPECT_TRUE(fs::is_directory(copy / "empty"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "link.bin")));  // links are skipped

    // Copying again replaces what is there.
    write_file(copy / "docs/file-003.bin", "stale");
    ASSERT_TRUE(copy_tree(work, copy));
    EXPECT_TRUE(slurp(copy / "docs/file-003.bin") == corpus_file(3).bytes);

    // A missing source is an error, not an empty copy.
    auto missing = copy_tree(dir.path() / "nope", dir.path() / "out");
    ASSERT_FALSE(missing);
}

TEST(CorpusDir, FailuresAreErrors) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    // The parent is a regular file, so the directory cannot be created.
    auto r = write_corpus_dir(dir.path() / "file" / "below", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace halvenor::bench
