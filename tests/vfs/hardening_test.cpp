// Links planted by a guest or a native command, names at the file system's limits, a workspace
// that vanished, and what a killed process leaves behind.
#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include "platform/confined.h"
#include "support/vfs_fixture.h"

namespace halvenor::vfs::test {
namespace {

using Hardening = VfsFixture;

TEST_F(Hardening, DeleteRemovesALinkItselfWhereverItPoints) {
    write_file(outside() / "keep.txt", "keep");
    fs::create_directories(ws() / "sub");
    // The three links cover a directory outside, a target that does not exist, and a file outside
    // reached from a subdirectory.
    fs::create_symlink(outside(), ws() / "escape");
    fs::create_symlink("missing", ws() / "dangle");
    fs::create_symlink(outside() / "keep.txt", ws() / "sub" / "file-link");
    for (const char* p : {"escape", "dangle", "sub/file-link"}) {
        ASSERT_TRUE(vfs->delete_path(p)) << p;
        // is_symlink looks at the entry itself. fs::exists would follow the link and report false
        // for "dangle" even if the link were still there.
        EXPECT_FALSE(fs::is_symlink(ws() / p)) << p;
    }
    EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
    // The search reports files only, so the emptied "sub" directory does not count.
    EXPECT_TRUE(vfs->search("**", std::string(""))->empty());
}

TEST_F(Hardening, WriteAndAppendReplaceAFileWithOtherHardLinks) {
    write_file(outside() / "host.txt", "host");
    // Both workspace names now share one inode with host.txt, so a write in place would change the
    // file outside as well.
    fs::create_hard_link(outside() / "host.txt", ws() / "w.txt");
    fs::create_hard_link(outside() / "host.txt", ws() / "a.txt");
    ASSERT_TRUE(vfs->write_workspace_file("w.txt", "mine"));
    // An append has to carry the old content over into the replacement, which is why a.txt ends as
    // "host+" while host.txt stays "host".
    ASSERT_TRUE(vfs->append_workspace_file("a.txt", "+"));
    EXPECT_EQ(read_file(outside() / "host.txt"), "host");
    EXPECT_EQ(read_file(ws() / "w.txt"), "mine");
    EXPECT_EQ(read_file(ws() / "a.txt"), "host+");
    EXPECT_EQ(vfs->stat_path("a.txt")->hash, sha256_hex("host+"));
}

TEST_F(Hardening, PathsTheWorkspaceCannotHoldAreRefusedBeforeAnythingIsWritten) {
    const std::string long_name(NAME_MAX + 1, 'n');
    // Each pass adds 201 bytes. With a PATH_MAX of 4096 the loop stops after 21 passes at 4221,
    // and since no component exceeds 200 characters, only the total length is too long.
    std::string long_path;
    while (long_path.size() < PATH_MAX) long_path += std::string(200, 'd') + "/";
    for (const std::string& p : {long_name, "sub/" + long_name, long_path + "x"}) {
        auto w = vfs->write_workspace_file(p, "x");
        ASSERT_FALSE(w);
        // Error 36 is ENAMETOOLONG on Linux. The size is printed instead of the path, which would
        // flood the log.
        EXPECT_EQ(w.error().text(), "File name too long (os error 36)") << p.size();
    }
    // Not even "sub" may be left behind by the second path, whose parent would have been valid by
    // itself.
    EXPECT_TRUE(fs::is_empty(ws()));
    // The longest name that fits works end to end, snapshots and rollback included.
    const std::string longest(NAME_MAX, 'n');
    ASSERT_TRUE(vfs->write_workspace_file(longest, "v1"));
    auto snap = vfs->create_snapshot(std::string(240, 's'));
    ASSERT_TRUE(snap) << snap.error().text();
    ASSERT_TRUE(vfs->write_workspace_file(longest, "v2"));
    ASSERT_TRUE(vfs->write_workspace_file("other", "x"));
    // The rollback runs on a fresh Vfs, so the long snapshot name has to be found from what is on
    // disk and not from memory.
    auto back = restart()->rollback(std::string(240, 's'));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(read_file(ws() / longest), "v1");
}

TEST_F(Hardening, AVanishedWorkspaceIsMadeAgain) {
    fs::remove_all(ws());
    ASSERT_TRUE(vfs->write_workspace_file("a/b.txt", "x"));
    EXPECT_EQ(read_file(ws() / "a/b.txt"), "x");
    ASSERT_TRUE(vfs->create_snapshot("one"));
    fs::remove_all(ws());
    // The blobs and snapshots lie beside the workspace, not in it, so they survive its removal and
    // the rollback can rebuild both the root and "a" from them.
    auto back = vfs->rollback("one");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(read_file(ws() / "a/b.txt"), "x");
}

TEST_F(Hardening, StaleTemporaryFilesGoBeforeTheFirstSnapshotWrites) {
    const std::string stale = platform::temp_name(), live = platform::temp_name();
    write_file(blobs() / stale, "torn");
    write_file(snaps() / stale, "torn");
    write_file(blobs() / live, "another writer's");
    // The first element is the access time, which UTIME_OMIT leaves alone. The second sets the
    // modification time to 1000 seconds after the epoch, far enough back to count as abandoned.
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
    for (const auto& p : {blobs() / stale, snaps() / stale}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
    write_file(ws() / "a.txt", "a");
    ASSERT_TRUE(restart()->create_snapshot(std::nullopt));
    EXPECT_FALSE(fs::exists(blobs() / stale));
    EXPECT_FALSE(fs::exists(snaps() / stale));
    // This name comes from the same function as the stale one, but its time is recent, so it may
    // belong to a writer still at work and has to stay.
    EXPECT_TRUE(fs::exists(blobs() / live));
}

}  // namespace
}  // namespace halvenor::vfs::test

namespace halvenor::vfs::test {
namespace {

using Recovery = VfsFixture;

TEST_F(Recovery, ADamagedBlobFileIsReplacedByTheNextSnapshot) {
    write_file(ws() / "a.txt", "alpha");
    ASSERT_TRUE(vfs->create_snapshot("one"));
    // A blob's file name is the SHA-256 of its content, which lets the test find it without asking
    // the Vfs.
    const fs::path blob = blobs() / sha256_hex("alpha");
    // "alp" can be told from "alpha" by its size, but "ALPHA" also has five bytes, so a size check
    // alone would leave it in place.
    for (const std::string damage : {"alp", "ALPHA"}) {  // a torn file, and one of the right size
        write_file(blob, damage);
        // A fresh Vfs has no memory of having written the blob, so it must judge the file as it
        // finds it.
        auto v = restart();
        ASSERT_TRUE(v->create_snapshot("two"));
        EXPECT_EQ(read_file(blob), "alpha") << damage;
    }
    write_file(ws() / "a.txt", "changed");
    write_file(blob, "alp");
    auto v = restart();
    // Written after restart() has scanned, so the saved entries do not mention this copy. With
    // a.txt changed and the blob torn, it is the one intact source of "alpha".
    write_file(ws() / "copy.txt", "alpha");  // the content is found again in the workspace
    auto back = v->rollback("one");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(read_file(ws() / "a.txt"), "alpha");
    // The rollback repairs the blob as well as the workspace file.
    EXPECT_EQ(read_file(blob), "alpha");
}

TEST_F(Recovery, AFailedRollbackKeepsTheCopiesItMade) {
    write_file(ws() / "a.txt", "a1");
    write_file(ws() / "z.txt", "z1");
    ASSERT_TRUE(vfs->create_snapshot("one"));
    write_file(ws() / "a.txt", "a2");
    write_file(ws() / "z.txt", "z2");
    // Without this blob z.txt cannot be restored, while a.txt still can.
    fs::remove(blobs() / sha256_hex("z1"));
    auto r = restart()->rollback("one");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not found: blob " + sha256_hex("z1"));
    // a.txt had been put back by the time the rollback failed, and that is not undone. z.txt keeps
    // its current content instead of being emptied or removed.
    EXPECT_EQ(read_file(ws() / "a.txt"), "a1");
    EXPECT_EQ(read_file(ws() / "z.txt"), "z2");
}

TEST_F(Recovery, AnUnreadableManifestIsReportedWhenItsSnapshotIsAskedFor) {
    write_file(ws() / "a.txt", "a");
    auto snap = vfs->create_snapshot("named");
    ASSERT_TRUE(snap);
    write_file(snaps() / (snap->id + ".json"), "{\"meta\":");
    // restart() itself expects the manifests to load, so one damaged file must not fail the whole
    // load.
    auto v = restart();
    EXPECT_TRUE(v->list_snapshots()->empty());
    // The torn file no longer holds the snapshot's name, yet asking by name must still give the
    // Json error, as asking by id does.
    for (const std::string& key : {snap->id, std::string("named")}) {
        auto m = v->load_snapshot(key);
        ASSERT_FALSE(m) << key;
        EXPECT_EQ(m.error().kind(), ErrorKind::Json) << key << ": " << m.error().text();
    }
}

TEST_F(Recovery, AHugeSparseFileNeverTakesTheWorkspaceDown) {
    write_file(ws() / "small.txt", "beta");
    write_file(ws() / "sparse", "");
    // The file is 1 TiB long but takes almost no disk space. The ull suffix matters, because
    // shifting a 32-bit int by 40 is undefined.
    fs::resize_file(ws() / "sparse", 1ull << 40);
    auto v = restart();
    auto st = v->stat_path("sparse");
    ASSERT_TRUE(st) << st.error().text();
    // The file is still listed and can be stated, but it has no hash, since a hash would mean
    // reading it all.
    EXPECT_FALSE(st->hash);
    ASSERT_TRUE(v->list_dir("."));
    EXPECT_EQ(v->search("**", std::string("beta"))->size(), 1u);
    EXPECT_EQ(v->read_file_capped("sparse").error().kind(), ErrorKind::LimitExceeded);
    auto snap = v->create_snapshot(std::nullopt);
    ASSERT_TRUE(snap) << snap.error().text();
    // Only small.txt is in the snapshot. The sparse file is left out and does not make the
    // snapshot fail.
    EXPECT_EQ(snap->file_count, 1u);
}

TEST_F(Recovery, OwnFilesBeyondTheSizeCapAreRefusedNotRead) {
    write_file(ws() / "a.txt", "a");
    auto good = vfs->create_snapshot("good");
    ASSERT_TRUE(good);
    // Sparse, so that only a reader that trusted the size would pay for it.
    for (const fs::path& p : {snaps() / "snap-1-huge.json", snaps() / "manifest-index", base / "s/workspace.stat-cache"}) {
        write_file(p, "");
        fs::resize_file(p, platform::kMaxHeldBytes + 1);
    }
    // make_vfs() is used instead of restart(), whose scan would put a.txt into the cache and spoil
    // the check that the oversized cache file contributed nothing.
    auto v = make_vfs();
    v->load_stat_cache();
    EXPECT_TRUE(v->stat_cache_copy().empty());
    auto listed = v->list_snapshots();
    ASSERT_TRUE(listed) << listed.error().text();
    // The good snapshot is still listed although the index is unusable, and the oversized manifest
    // is left out until it is asked for by id.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, good->id);
    auto huge = v->load_snapshot("snap-1-huge");
    ASSERT_FALSE(huge);
    // Error 27 is EFBIG on Linux.
    EXPECT_EQ(huge.error().text(), "File too large (os error 27)");
}

TEST_F(Recovery, AppendStreamsAFileLargerThanAnOperationHolds) {
    write_file(ws() / "big.log", "");
    fs::resize_file(ws() / "big.log", platform::kMaxHeldBytes + 1);
    ASSERT_TRUE(vfs->append_workspace_file("big.log", "tail"));
    // The 5 is the one byte over the limit plus the four bytes of "tail".
    EXPECT_EQ(fs::file_size(ws() / "big.log"), platform::kMaxHeldBytes + 5);
    platform::Sha256 sha;
    // The hole reads as zero bytes, so the expected hash runs over that many zeros and then
    // "tail". Feeding the digest in two pieces gives the same result as one joined string.
    sha.update(std::string(platform::kMaxHeldBytes + 1, '\0'));
    sha.update("tail");
    EXPECT_EQ(vfs->stat_path("big.log")->hash, sha.hex());
}

}  // namespace
}  // namespace halvenor::vfs::test

namespace halvenor::vfs::test {
namespace {

using PersistedStatCache = VfsFixture;

TEST_F(PersistedStatCache, ARestartReadsOnlyWhatChanged) {
    for (int i = 0; i < 20; ++i) write_file(ws() / ("f" + std::to_string(i)), std::to_string(i));
    // Times well before the cache's own write, so that no entry is racily clean.
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(::utimensat(AT_FDCWD, (ws() / ("f" + std::to_string(i))).c_str(), old, 0), 0);
    ASSERT_TRUE(vfs->scan_workspace());
    ASSERT_TRUE(fs::exists(base / "s/workspace.stat-cache"));
    // This changes both the size, from one byte to seven, and the modification time of f3, so its
    // saved entry no longer fits.
    write_file(ws() / "f3", "changed");
    auto v = make_vfs();
    v->load_stat_cache();
    ASSERT_TRUE(v->scan_workspace());
    // Of the 20 files only f3 is read. The entry for f7 checked below comes from the saved cache.
    EXPECT_EQ(v->io_counts().content_reads, 1u);
    EXPECT_EQ(v->stat_cache_copy().at("f3").hash, sha256_hex("changed"));
    EXPECT_EQ(v->stat_cache_copy().at("f7").hash, sha256_hex("7"));
}

// A snapshot writes the cache's file and its manifest in runs, and a rollback writes the cache's
// file from the scanned entries and the restored files' new times, in parts: each must be byte for
// byte the file a fresh scan of the same tree (or one serialisation) writes.
TEST_F(PersistedStatCache, ARollbackWritesTheFileAFreshScanWould) {
    // The files are spread over three directories: 7 gives "d1/f00007", which fits the 16-byte
    // buffer with its terminator.
    const auto name = [](int i) {
        char n[16];
        std::snprintf(n, sizeof n, "d%d/f%05d", i % 3, i);
        return std::string(n);
    };
    constexpr int kFiles = 9000;  // several parts
    for (int i = 0; i < kFiles; ++i) write_file(ws() / name(i), std::to_string(i));
    auto snap = vfs->create_snapshot(std::string("base"));
    ASSERT_TRUE(snap);
    // The manifest's file, written from the cache as it was scanned, reads back to the same bytes.
    const std::string manifest = read_file(snaps() / (snap->id + ".json"));
    auto parsed = SnapshotManifest::deserialize(manifest);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->serialize(), manifest);
    EXPECT_EQ(parsed->meta.file_count, static_cast<std::uint64_t>(kFiles));
    // So does the cache's file the snapshot wrote, beside a fresh scan's.
    const std::string cached = read_file(base / "s/workspace.stat-cache");
    // The file is removed so that the comparison below cannot read the one the snapshot left
    // behind.
    fs::remove(base / "s/workspace.stat-cache");
    ASSERT_TRUE(make_vfs()->scan_workspace());
    EXPECT_EQ(cached, read_file(base / "s/workspace.stat-cache"));
    // The step of 450 gives 20 rounds, which spread the changes over the whole list. The highest
    // index used is 8550 + 7, still below kFiles.
    for (int i = 0; i < kFiles; i += 450) {
        write_file(ws() / name(i), "changed");                  // restored over
        fs::remove(ws() / name(i + 7));                          // restored anew
        write_file(ws() / (name(i + 3) + "-extra"), "extra");    // removed
    }
    // "0-first" sorts before every "d" directory and "zz-last" after them, so entries are also
    // removed at both ends of the list.
    write_file(ws() / "0-first", "first");
    write_file(ws() / "zz-last", "last");
    auto v = restart();
    ASSERT_TRUE(v->rollback("base"));
    // Read before the fresh scan, which writes to the same path.
    const std::string written = read_file(base / "s/workspace.stat-cache");
    fs::remove(base / "s/workspace.stat-cache");
    ASSERT_TRUE(make_vfs()->scan_workspace());
    EXPECT_EQ(written, read_file(base / "s/workspace.stat-cache"));
    EXPECT_FALSE(fs::exists(ws() / "zz-last"));
    // This file was deleted in the first round, where i is 0, and its original content was its own
    // number.
    EXPECT_EQ(read_file(ws() / name(7)), "7");
}

TEST_F(PersistedStatCache, RacilyCleanDamagedAndForeignCachesAreNotTrusted) {
    write_file(ws() / "a", "one");
    ASSERT_TRUE(vfs->scan_workspace());
    // Same size, and a time within the granularity of the cache's own write: never trusted.
    write_file(ws() / "a", "two");
    auto v = make_vfs();
    v->load_stat_cache();
    EXPECT_EQ(v->stat_path("a")->hash, sha256_hex("two"));

    // With the time set far back, the next scan saves an entry that can be trusted, so the
    // refusals below are due to the damage and not to a recent time.
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws() / "a").c_str(), old, 0), 0);
    ASSERT_TRUE(v->scan_workspace());
    const std::string good = read_file(base / "s/workspace.stat-cache");
    // The replacement below needs this match, as std::string::replace throws when given npos.
    ASSERT_NE(good.find(sha256_hex("two")), std::string::npos);
    std::string forged = good;
    // A SHA-256 in hex is 64 characters, so the forged file keeps its length and layout and only
    // claims the wrong content for "a".
    forged.replace(forged.find(sha256_hex("two")), 64, sha256_hex("one"));
    std::string renamed_root = good;
    renamed_root.replace(renamed_root.find("root "), 6, "root 9");
    for (const std::string& bad : {good.substr(0, good.size() / 2), forged, renamed_root, std::string("junk")}) {
        write_file(base / "s/workspace.stat-cache", bad);
        auto w = make_vfs();
        w->load_stat_cache();
        // A bad cache file is dropped whole, so even the half that was cut cleanly adds no
        // entries, and the hash below comes from the file itself.
        EXPECT_TRUE(w->stat_cache_copy().empty());
        EXPECT_EQ(w->stat_path("a")->hash, sha256_hex("two"));
    }
}

}  // namespace
}  // namespace halvenor::vfs::test
