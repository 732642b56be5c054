/*
 * Exercises the workspace's plain file operations through the fixture's Vfs: reads, writes,
 * appends, deletes, listings, stats, globs and searches. The tests reach the same tree by two
 * routes, the Vfs methods and direct file system calls under ws(), so that one can be checked
 * against the other. Writes made through the Vfs are also compared with a copy of its stat cache,
 * which is keyed by workspace-relative path. Order within a test matters, because later
 * expectations build on the files that earlier lines left behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/vfs_fixture.h"

namespace halvenor::vfs::test {
namespace {

using FileOps = VfsFixture;

TEST_F(FileOps, ReadCapAndReadErrors) {
    // Sparse files: the cap is tested against the length, not the blocks.
    for (auto [name, len] : {std::pair{"exact", kReadCap}, std::pair{"over", kReadCap + 1}}) {
        int fd = ::open((ws() / name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(len)), 0);
        ::close(fd);
    }
    // The cap is inclusive: a file of exactly kReadCap bytes is read whole, and one byte more is
    // refused.
    EXPECT_EQ(vfs->read_file_capped("exact")->size(), kReadCap);
    EXPECT_EQ(vfs->read_file_capped("over").error().text(), "limit exceeded: file exceeds 16777216 byte read cap");
    EXPECT_EQ(vfs->read_file_capped(".").error().text(), "invalid argument: . is a directory");
    // The empty path names the root, so it fails as a directory. The message repeats the path as
    // given, which leaves two spaces after the colon.
    EXPECT_EQ(vfs->read_file_capped("").error().text(), "invalid argument:  is a directory");
    EXPECT_EQ(vfs->read_file_capped(" none").error().text(), "not found:  none");
    // A FIFO is refused at once rather than blocking the reader.
    ASSERT_EQ(::mkfifo((ws() / "fifo").c_str(), 0644), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    EXPECT_EQ(vfs->read_file_capped("fifo").error().text(), "invalid argument: fifo is not a regular file");
    EXPECT_FALSE(vfs->write_workspace_file("fifo", "x"));
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so it is the content, not the path,
    // that read_text refuses.
    write_file(ws() / "bad.txt", "\xff\xfe");
    EXPECT_EQ(vfs->read_text("bad.txt").error().kind(), ErrorKind::InvalidArgument);
}

// Reads keep the root open between calls; each still reads what the root's path names at the time.
TEST_F(FileOps, ReadsFollowARootThatWasRemovedMovedOrReplaced) {
    const auto read = [&] { return vfs->read_file_capped("a.txt").value_or("<" + vfs->read_file_capped("a.txt").error().text() + ">"); };
    write_file(ws() / "a.txt", "one");
    EXPECT_EQ(read(), "one");
    // Repeated so that a root kept open by the first read is in use before the directory goes
    // away.
    EXPECT_EQ(read(), "one");
    fs::remove_all(ws());
    EXPECT_EQ(read(), "<not found: a.txt>");
    ASSERT_TRUE(vfs->write_workspace_file("a.txt", "two"));  // a write makes the root again
    EXPECT_EQ(read(), "two");
    fs::remove_all(ws());
    // The root is made anew behind the Vfs's back, so no write of its own can tell it that the
    // directory changed.
    write_file(ws() / "a.txt", "three");
    EXPECT_EQ(read(), "three");
    fs::rename(ws(), base / "s/moved");
    // The old directory lives on as s/moved with "three" in it. A reader that held on to it would
    // return "three" instead of "four".
    write_file(ws() / "a.txt", "four");
    EXPECT_EQ(read(), "four");
    write_file(base / "s/other/a.txt", "five");
    fs::remove_all(ws());
    // The root may itself be a link, and pointing it elsewhere later must take effect too: "three"
    // below comes from the directory moved aside earlier.
    fs::create_directory_symlink(base / "s/other", ws());
    EXPECT_EQ(read(), "five");
    fs::remove(ws());
    fs::create_directory_symlink(base / "s/moved", ws());
    EXPECT_EQ(read(), "three");
}

TEST_F(FileOps, WriteCreatesParentsAndUpdatesTheCache) {
    ASSERT_TRUE(vfs->write_workspace_file("a/b/c.txt", "hello"));
    EXPECT_EQ(read_file(ws() / "a/b/c.txt"), "hello");
    // An empty file still gets a cache entry, with size 0 and the hash of no bytes.
    ASSERT_TRUE(vfs->write_workspace_file("empty", ""));
    auto cache = vfs->stat_cache_copy();
    EXPECT_EQ(cache.at("a/b/c.txt").hash, sha256_hex("hello"));
    EXPECT_EQ(cache.at("empty").hash, sha256_hex(""));
    EXPECT_EQ(cache.at("empty").size, 0u);
    // A rewrite leaves nothing of the old content, whether shorter, the same size, empty or longer.
    for (std::string next : {"hi", "ho", "", "longer than before", "x"}) {
        ASSERT_TRUE(vfs->write_workspace_file("a/b/c.txt", next));
        EXPECT_EQ(read_file(ws() / "a/b/c.txt"), next);
        const auto entry = vfs->stat_cache_copy().at("a/b/c.txt");
        EXPECT_EQ(entry.size, next.size());
        // "hi" and "ho" have the same size, so only the hash shows that the entry was renewed
        // between them.
        EXPECT_EQ(entry.hash, sha256_hex(next));
        EXPECT_EQ(fs::file_size(ws() / "a/b/c.txt"), next.size());
    }
    // The root and existing directories cannot be written.
    for (const char* p : {".", "a", "a/b"}) {
        auto w = vfs->write_workspace_file(p, "x");
        ASSERT_FALSE(w) << p;
        EXPECT_EQ(w.error().kind(), ErrorKind::Io) << p;
    }
    // A regular file in the way of a parent directory.
    EXPECT_EQ(vfs->write_workspace_file("a/b/c.txt/d", "x").error().kind(), ErrorKind::Io);
}

TEST_F(FileOps, Append) {
    // The first append has to create both the directory and the file.
    ASSERT_TRUE(vfs->append_workspace_file("log/x.txt", "one"));
    ASSERT_TRUE(vfs->append_workspace_file("log/x.txt", "two"));
    EXPECT_EQ(read_file(ws() / "log/x.txt"), "onetwo");
    // The cached hash covers the whole file after the append, not just the added piece.
    EXPECT_EQ(vfs->stat_cache_copy().at("log/x.txt").hash, sha256_hex("onetwo"));
    EXPECT_EQ(vfs->append_workspace_file("log", "x").error().kind(), ErrorKind::Io);
}

TEST_F(FileOps, ConcurrentAppendsLoseNothing) {
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A failed ASSERT here leaves only this thread's lambda, not the test; the counts
            // below would then show the shortfall.
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(vfs->append_workspace_file("log.txt", std::string(1, 'a' + t)));
        });
    for (auto& th : threads) th.join();
    const std::string all = read_file(ws() / "log.txt");
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each thread writes its own letter, 'a' to 'h', so the count per letter shows whose appends
    // were lost, which the total of 400 cannot.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(std::count(all.begin(), all.end(), 'a' + t), kEach);
}

TEST_F(FileOps, Delete) {
    for (const char* p : {"", ".", "/", "   ", "./"})
        EXPECT_EQ(vfs->delete_path(p).error().text(), "permission denied: cannot delete workspace root") << p;
    EXPECT_EQ(vfs->delete_path("nope ").error().text(), "not found: nope ");
    // "ab/z" and "abc" begin with "a" but do not lie under it. Dropping cache entries by bare
    // prefix, without the "/", would lose them.
    for (const char* p : {"a/x", "a/b/y", "ab/z", "abc", "c"}) ASSERT_TRUE(vfs->write_workspace_file(p, p));
    ASSERT_TRUE(vfs->delete_path("a"));
    ASSERT_TRUE(vfs->delete_path("c"));
    std::vector<std::string> keys;
    for (const auto& [k, _] : vfs->stat_cache_copy()) keys.push_back(k);
    // The keys are expected in path order: "/" sorts before "c", so "ab/z" precedes "abc".
    EXPECT_EQ(keys, (std::vector<std::string>{"ab/z", "abc"}));
    EXPECT_FALSE(fs::exists(ws() / "a"));
}

TEST_F(FileOps, ListAndStat) {
    write_file(ws() / "sub/b.txt", "b");
    write_file(ws() / "sub/a.txt", "a");
    fs::create_directory(ws() / "sub/d");
    fs::create_symlink("a.txt", ws() / "sub/l");
    auto list = vfs->list_dir("sub");
    ASSERT_TRUE(list);
    std::vector<std::string> paths;
    for (const auto& s : *list) paths.push_back(s.path);
    // Entries come sorted by path, although b.txt was written before a.txt.
    EXPECT_EQ(paths, (std::vector<std::string>{"sub/a.txt", "sub/b.txt", "sub/d", "sub/l"}));
    EXPECT_EQ(*(*list)[0].hash, sha256_hex("a"));
    EXPECT_TRUE((*list)[2].is_dir);
    // The link's target is a regular file, yet the link is not reported as one.
    EXPECT_FALSE((*list)[3].is_file);
    for (const char* root : {"", ".", "/"}) {
        auto r = vfs->list_dir(root);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].path, "sub");
    }
    EXPECT_EQ(vfs->list_dir("sub/a.txt").error().text(), "invalid argument: sub/a.txt is not a directory");
    EXPECT_EQ(vfs->list_dir("zz").error().kind(), ErrorKind::NotFound);

    for (const char* root : {"", ".", "/", "./"}) {
        auto st = vfs->stat_path(root);
        ASSERT_TRUE(st) << root;
        EXPECT_EQ(st->path, ".");
        EXPECT_TRUE(st->is_dir);
        EXPECT_FALSE(st->hash);
    }
    // A backslash in a requested path is read as a separator, and the result carries the
    // normalised form.
    auto st = vfs->stat_path("sub\\a.txt");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->path, "sub/a.txt");
    fs::remove_all(ws());
    // A missing root is an Io error, unlike a missing entry, which is NotFound. This comes last
    // because it destroys the tree.
    EXPECT_EQ(vfs->stat_path(".").error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace halvenor::vfs::test

namespace halvenor::vfs::test {
namespace {

TEST_F(FileOps, GlobAndSearch) {
    write_file(ws() / "a.txt", "alpha beta");
    write_file(ws() / "docs/notes.md", "beta");
    // The length 5 takes in the 0xFF byte, so the file holds "beta" but is not valid UTF-8, and
    // the text searches below leave it out.
    write_file(ws() / "docs/bin.txt", std::string("beta\xff", 5));
    fs::create_directory(ws() / "docs/sub.txt");
    ASSERT_EQ(::mkfifo((ws() / "docs/pipe.txt").c_str(), 0644), 0);
    EXPECT_EQ(*vfs->glob_workspace("*.txt"),
              (std::vector<std::string>{"a.txt", "docs/bin.txt", "docs/pipe.txt", "docs/sub.txt"}));
    // A bare name is found at any depth, although the whole path does not equal the pattern.
    EXPECT_EQ(*vfs->glob_workspace("notes.md"), (std::vector<std::string>{"docs/notes.md"}));
    // An empty pattern matches nothing in a glob, while the search below takes it as every file.
    EXPECT_TRUE(vfs->glob_workspace("")->empty());
    EXPECT_TRUE(vfs->glob_workspace("./a.txt")->empty());
    EXPECT_EQ(vfs->glob_workspace("[z-a]").error().text(),
              "invalid argument: error parsing glob '[z-a]': invalid range; 'z' > 'a'");

    const auto paths = [](const std::vector<DiffEntry>& es) {
        std::vector<std::string> out;
        for (const auto& e : es) out.push_back(e.path + ":" + e.kind + ":" + e.detail);
        return out;
    };
    // Regular files only: no directory, and the FIFO is skipped without blocking.
    EXPECT_EQ(paths(*vfs->search("*.txt", std::nullopt)),
              (std::vector<std::string>{"a.txt:file:", "docs/bin.txt:file:"}));
    EXPECT_EQ(paths(*vfs->search("", std::string("beta"))),
              (std::vector<std::string>{"a.txt:match:beta", "docs/notes.md:match:beta"}));
    // An empty query matches each readable text file, here a.txt and docs/notes.md.
    EXPECT_EQ(vfs->search("**", std::string(""))->size(), 2u);

    // Links out of the workspace or to nowhere, and names the path rules read differently, are
    // listed by the glob; the search skips what it cannot reach and reports every other file.
    fs::create_symlink(outside() / "o.txt", ws() / "out.txt");
    fs::create_symlink("missing", ws() / "dangle.txt");
    write_file(outside() / "o.txt", "beta");
    for (const char* odd : {" lead.txt", "trail.txt ", "back\\slash.txt", "x:y.txt", "bad\xff.txt"})
        write_file(ws() / odd, "beta");
    EXPECT_EQ(vfs->glob_workspace("out.txt")->size(), 1u);
    // out.txt is missing although its target holds "beta". The invalid byte in the last odd name
    // is reported as U+FFFD.
    EXPECT_EQ(paths(*vfs->search("", std::string("beta"))),
              (std::vector<std::string>{" lead.txt:match:beta", "a.txt:match:beta", "back\\slash.txt:match:beta",
                                        "bad\uFFFD.txt:match:beta", "docs/notes.md:match:beta",
                                        "trail.txt :match:beta", "x:y.txt:match:beta"}));
}

}  // namespace
}  // namespace halvenor::vfs::test

namespace halvenor::vfs::test {
namespace {

TEST_F(FileOps, OverlongPathsAreRefusedNotCreated) {
    std::string deep;
    // This gives 6000 bytes of one-letter names, so the total length is at fault and not any
    // single component.
    for (int i = 0; i < 3000; ++i) deep += "d/";
    auto w = vfs->write_workspace_file(deep + "x", "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(fs::exists(ws() / "d"));
}

}  // namespace
}  // namespace halvenor::vfs::test
