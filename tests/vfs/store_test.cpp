// Blob store, scan and stat cache.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "support/vfs_fixture.h"

namespace halvenor::vfs::test {
namespace {

using Store = VfsFixture;

TEST_F(Store, PutAndGetBlob) {
    const std::string empty = vfs->put_blob("");
    EXPECT_EQ(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vfs->put_blob("abc"), vfs->put_blob("abc"));
    // Served from memory without any blob file.
    EXPECT_EQ(*vfs->get_blob(sha256_hex("abc")), "abc");
    EXPECT_EQ(*vfs->get_blob(empty), "");
    const std::string other = sha256_hex("other");
    auto missing = vfs->get_blob(other);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "not found: blob " + other);
}

TEST_F(Store, BlobFilesFromDiskAreVerified) {
    const std::string good = sha256_hex("good");
    write_file(blobs() / good, "good");
    EXPECT_EQ(*make_vfs()->get_blob(good), "good");
    // A file whose bytes do not match its name is treated as missing, never handed out.
    const std::string h = sha256_hex("expected");
    write_file(blobs() / h, "forged");
    auto forged = make_vfs()->get_blob(h);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().text(), "not found: blob " + h);
    // A key that is not a hash never reaches the disk.
    write_file(outside() / "x", "x");
    EXPECT_FALSE(vfs->get_blob("../../outside/x"));
}

TEST_F(Store, ScanRecordsRegularFilesOnly) {
    write_file(ws() / "a.txt", "a");
    write_file(ws() / "sub" / "b.txt", "bb");
    write_file(ws() / "x.halvenor-tmp", "tmp");
    write_file(ws() / "X.HALVENOR-TMP", "case");
    fs::create_directory(ws() / "empty");
    fs::create_symlink("a.txt", ws() / "link");
    fs::create_directory_symlink(outside(), ws() / "out");
    write_file(outside() / "o.txt", "o");
    ASSERT_EQ(::mkfifo((ws() / "fifo").c_str(), 0644), 0);
    ASSERT_TRUE(vfs->scan_workspace());
    auto cache = vfs->stat_cache_copy();
    std::vector<std::string> keys;
    for (const auto& [k, _] : cache) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"X.HALVENOR-TMP", "a.txt", "sub/b.txt"}));
    EXPECT_EQ(cache.at("sub/b.txt").hash, sha256_hex("bb"));
    EXPECT_EQ(cache.at("sub/b.txt").size, 2u);

    // Files deleted and added behind the system's back are seen by the next scan.
    fs::remove(ws() / "a.txt");
    write_file(ws() / "new.txt", "n");
    ASSERT_TRUE(vfs->scan_workspace());
    cache = vfs->stat_cache_copy();
    EXPECT_FALSE(cache.contains("a.txt"));
    EXPECT_TRUE(cache.contains("new.txt"));
}

TEST_F(Store, UnchangedFilesAreNotReadAgain) {
    for (int i = 0; i < 50; ++i) write_file(ws() / ("f" + std::to_string(i)), std::to_string(i));
    ASSERT_TRUE(vfs->scan_workspace());
    EXPECT_EQ(vfs->io_counts().content_reads, 50u);
    ASSERT_TRUE(vfs->scan_workspace());
    EXPECT_EQ(vfs->io_counts().content_reads, 50u);

    // Same size and time: the old hash stays, by design.
    struct stat before;
    ASSERT_EQ(::stat((ws() / "f1").c_str(), &before), 0);
    write_file(ws() / "f1", "X");
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws() / "f1").c_str(), times, 0), 0);
    ASSERT_TRUE(vfs->scan_workspace());
    EXPECT_EQ(vfs->stat_cache_copy().at("f1").hash, sha256_hex("1"));
    EXPECT_EQ(vfs->io_counts().content_reads, 50u);
}

TEST_F(Store, StatFile) {
    write_file(ws() / "a.txt", "old");
    ASSERT_TRUE(vfs->scan_workspace());
    write_file(ws() / "a.txt", "newer");
    // A stale entry: the current content's hash is returned and the entry left in place.
    auto st = vfs->stat_file(ws() / "a.txt", "a.txt");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->is_file);
    EXPECT_EQ(*st->hash, sha256_hex("newer"));
    EXPECT_EQ(st->size, 5u);
    EXPECT_EQ(vfs->stat_cache_copy().at("a.txt").hash, sha256_hex("old"));

    fs::create_directory(ws() / "d");
    fs::create_symlink("a.txt", ws() / "l");
    ASSERT_EQ(::mkfifo((ws() / "p").c_str(), 0644), 0);
    for (const char* name : {"d", "l", "p"}) {
        auto s = vfs->stat_file(ws() / name, name);
        ASSERT_TRUE(s) << name;
        EXPECT_FALSE(s->is_file) << name;
        EXPECT_FALSE(s->hash) << name;
        EXPECT_EQ(s->is_dir, std::string(name) == "d");
    }

    // Before 1970: both times are 0.
    struct timespec times[2] = {{-1000, 0}, {-1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws() / "a.txt").c_str(), times, 0), 0);
    EXPECT_EQ(vfs->stat_file(ws() / "a.txt", "a.txt")->modified_ms, 0u);
    ASSERT_TRUE(vfs->scan_workspace());
    EXPECT_EQ(static_cast<std::uint64_t>(vfs->stat_cache_copy().at("a.txt").mtime_ns), 0u);
}

}  // namespace
}  // namespace halvenor::vfs::test
