#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <thread>

#include "support/vfs_fixture.h"

namespace halvenor::vfs::test {
namespace {

using Snapshots = VfsFixture;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : "=" + read_file(e.path())));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Snapshots, CreateWritesBlobsManifestAndAlias) {
    auto empty = vfs->create_snapshot(std::nullopt);
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->name, empty->id);
    EXPECT_EQ(empty->file_count, 0u);
    EXPECT_EQ(read_file(snaps() / (empty->id + ".json")),
              R"({"meta":{"id":")" + empty->id + R"(","name":")" + empty->id + R"(","created_ms":)" +
                  std::to_string(empty->created_ms) + R"(,"file_count":0,"total_bytes":0},"files":{}})");
    EXPECT_EQ(empty->id.rfind("snap-" + std::to_string(empty->created_ms) + "-", 0), 0u);
    EXPECT_EQ(empty->id.size(), 5 + std::to_string(empty->created_ms).size() + 1 + 8);

    write_file(ws() / "a.txt", "same");
    write_file(ws() / "b/c.txt", "same");
    write_file(ws() / "d.txt", "other");
    auto named = vfs->create_snapshot("release 1.0");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->file_count, 3u);
    EXPECT_EQ(named->total_bytes, 13u);
    std::vector<std::string> expected_blobs{sha256_hex("other"), sha256_hex("same")};
    std::sort(expected_blobs.begin(), expected_blobs.end());
    EXPECT_EQ(names_in(blobs()), expected_blobs);
    EXPECT_EQ(read_file(snaps() / "name-release_1_0.txt"), named->id);
    EXPECT_EQ((*vfs->load_snapshot("release 1.0"))->meta.id, named->id);
    auto listed = vfs->list_snapshots();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, empty->id);

    // A blob file removed by hand comes back from the blob map.
    fs::remove(blobs() / sha256_hex("other"));
    ASSERT_TRUE(vfs->create_snapshot(""));
    EXPECT_EQ(read_file(blobs() / sha256_hex("other")), "other");
    EXPECT_TRUE(fs::exists(snaps() / "name-.txt"));
    for (const auto& n : names_in(snaps())) EXPECT_FALSE(n.ends_with(".halvenor-tmp")) << n;
}

TEST_F(Snapshots, UnchangedWorkspaceReadsNoContentAndWritesNoBlob) {
    for (int i = 0; i < 1000; ++i)
        write_file(ws() / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)), std::to_string(i));
    ASSERT_TRUE(vfs->create_snapshot(std::nullopt));
    const IoCounts first = vfs->io_counts();
    EXPECT_EQ(first.content_reads, 1000u);
    EXPECT_EQ(first.blob_writes, 1000u);
    auto again = vfs->create_snapshot(std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file_count, 1000u);
    EXPECT_EQ(vfs->io_counts().content_reads, first.content_reads);
    EXPECT_EQ(vfs->io_counts().blob_writes, first.blob_writes);
}

TEST_F(Snapshots, RollbackRewritesOnlyWhatChanged) {
    for (int i = 0; i < 1000; ++i) write_file(ws() / ("f" + std::to_string(i)), "v1-" + std::to_string(i));
    auto snap = vfs->create_snapshot(std::nullopt);
    ASSERT_TRUE(snap);
    for (int i = 0; i < 10; ++i) write_file(ws() / ("f" + std::to_string(i * 100)), "changed");
    const auto before = vfs->io_counts();
    ASSERT_TRUE(vfs->rollback(snap->id));
    EXPECT_EQ(vfs->io_counts().files_restored - before.files_restored, 10u);
    EXPECT_EQ(vfs->io_counts().blob_writes, before.blob_writes);
    EXPECT_EQ(read_file(ws() / "f500"), "v1-500");
    EXPECT_TRUE(vfs->diff_snapshot(snap->id, "WORKSPACE")->empty());
}

// Three files share one content; some change without their size or time showing it, so the scan
// still gives them the old hash and the snapshot finds out only when it copies one. Whichever it
// copies, every hash the manifest records must have its blob (none was in place before); with all
// three changed, none can keep the old hash.
TEST_F(Snapshots, FilesSharingAContentThatChangedSinceTheScanNeverNameAnUnwrittenBlob) {
    const std::vector<std::vector<std::string>> cases{{"a"}, {"b"}, {"a", "b"}, {"a", "c"}, {"a", "b", "c"}};
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};  // well before the cache's own write
    for (const auto& changed : cases) {
        std::string label;
        for (const auto& p : changed) label += p;
        for (const auto& dir : {ws(), blobs(), snaps()}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        std::map<std::string, std::string> now;
        for (const std::string p : {"a", "b", "c"}) {
            write_file(ws() / p, "same");
            ASSERT_EQ(::utimensat(AT_FDCWD, (ws() / p).c_str(), old, 0), 0);
            now[p] = "same";
        }
        ASSERT_TRUE(make_vfs()->scan_workspace());
        for (const auto& p : changed) {
            now[p] = "new" + p;  // same size, written in place, its time put back
            write_file(ws() / p, now[p]);
            ASSERT_EQ(::utimensat(AT_FDCWD, (ws() / p).c_str(), old, 0), 0);
        }
        auto v = make_vfs();
        v->load_stat_cache();
        auto snap = v->create_snapshot(std::nullopt);
        ASSERT_TRUE(snap) << label << ": " << snap.error().text();
        auto manifest = v->load_snapshot(snap->id);
        ASSERT_TRUE(manifest);
        std::map<std::string, std::string> recorded;
        for (const auto& [path, content] : now) {
            ASSERT_TRUE((*manifest)->files.contains(path)) << label;
            const std::string& hash = (*manifest)->files.at(path).hash;
            ASSERT_TRUE(hash == sha256_hex(content) || hash == sha256_hex("same")) << label << ": " << path;
            if (changed.size() == 3) {
                EXPECT_EQ(hash, sha256_hex(content)) << path;
            }
            ASSERT_TRUE(fs::exists(blobs() / hash)) << label << ": " << path;
            recorded[path] = read_file(blobs() / hash);
            EXPECT_EQ(sha256_hex(recorded[path]), hash) << label << ": " << path;
        }
        for (const std::string p : {"a", "b", "c"}) write_file(ws() / p, "gone");
        ASSERT_TRUE(restart()->rollback(snap->id)) << label;
        for (const auto& [path, content] : recorded) EXPECT_EQ(read_file(ws() / path), content) << label;
    }
}

// A file removed or replaced between the scan and the copy is recorded as absent, as the scan would
// record it now; another file with its content still gets that content's blob.
TEST_F(Snapshots, AFileGoneOrReplacedSinceTheScanIsRecordedAsAbsent) {
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"removed", [&] { fs::remove(ws() / "b"); }},
        {"a link", [&] {
             fs::remove(ws() / "b");
             fs::create_symlink("a", ws() / "b");
         }},
        {"a directory", [&] {
             fs::remove(ws() / "b");
             fs::create_directory(ws() / "b");
         }},
    };
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};  // well before the cache's own write
    for (const auto& [label, replace] : cases) {
        for (const auto& dir : {ws(), blobs(), snaps()}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        for (const auto& [p, content] : {std::pair{"a", "alpha"}, {"b", "beta"}, {"c", "beta"}}) {
            write_file(ws() / p, content);
            ASSERT_EQ(::utimensat(AT_FDCWD, (ws() / p).c_str(), old, 0), 0);
        }
        ASSERT_TRUE(make_vfs()->scan_workspace());
        // A restart trusts the saved cache, so the contents are copied from the workspace files.
        auto v = make_vfs();
        v->load_stat_cache();
        v->set_after_snapshot_scan(replace);
        auto snap = v->create_snapshot(std::nullopt);
        ASSERT_TRUE(snap) << label << ": " << snap.error().text();
        EXPECT_EQ(snap->file_count, 2u) << label;
        EXPECT_EQ(snap->total_bytes, 9u) << label;
        auto manifest = restart()->load_snapshot(snap->id);
        ASSERT_TRUE(manifest) << label;
        EXPECT_FALSE((*manifest)->files.contains("b")) << label;
        ASSERT_TRUE((*manifest)->files.contains("c")) << label;
        EXPECT_EQ(read_file(blobs() / (*manifest)->files.at("c").hash), "beta") << label;
        EXPECT_EQ(read_file(blobs() / (*manifest)->files.at("a").hash), "alpha") << label;
    }
}

TEST_F(Snapshots, RollbackScenarios) {
    auto empty = vfs->create_snapshot("empty");
    ASSERT_TRUE(empty);
    write_file(ws() / "keep.txt", "keep");
    write_file(ws() / "edit.txt", "original");
    write_file(ws() / "gone/deep.txt", "deep");
    auto snap = vfs->create_snapshot("base");
    ASSERT_TRUE(snap);
    struct stat keep_before;
    ASSERT_EQ(::stat((ws() / "keep.txt").c_str(), &keep_before), 0);

    write_file(ws() / "edit.txt", "edited");
    fs::remove_all(ws() / "gone");
    write_file(ws() / "new/inner/n.txt", "new");
    fs::create_directories(ws() / "emptydirs/a/b");
    fs::create_directories(ws() / "gone/a/b/c/d/e/f");
    write_file(ws() / "tmpdir/x.halvenor-tmp", "ours");

    auto meta = vfs->rollback("base");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->id, snap->id);
    EXPECT_EQ(tree(ws()), (std::vector<std::string>{"edit.txt=original", "gone/", "gone/deep.txt=deep", "keep.txt=keep",
                                                    "tmpdir/", "tmpdir/x.halvenor-tmp=ours"}));
    struct stat keep_after;
    ASSERT_EQ(::stat((ws() / "keep.txt").c_str(), &keep_after), 0);
    EXPECT_EQ(keep_after.st_mtim.tv_nsec, keep_before.st_mtim.tv_nsec);  // untouched
    EXPECT_TRUE(vfs->diff_snapshot("base", "WORKSPACE")->empty());
    EXPECT_EQ(vfs->stat_cache_copy().size(), 3u);

    // To a snapshot without files: everything recorded goes, and every empty directory; the
    // directory holding a file the scan skips stays.
    ASSERT_TRUE(vfs->rollback("empty"));
    EXPECT_EQ(tree(ws()), (std::vector<std::string>{"tmpdir/", "tmpdir/x.halvenor-tmp=ours"}));
    EXPECT_TRUE(vfs->stat_cache_copy().empty());
}

TEST_F(Snapshots, RollbackFailures) {
    write_file(ws() / "x", "file");
    auto snap = vfs->create_snapshot(std::nullopt);
    ASSERT_TRUE(snap);
    // A directory holding files now stands where the snapshot has a file.
    fs::remove(ws() / "x");
    write_file(ws() / "x/inner", "i");
    auto r = vfs->rollback(snap->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);

    // A needed blob that is neither in memory nor on disk.
    fs::remove_all(ws() / "x");
    auto fresh = restart();
    fs::remove(blobs() / sha256_hex("file"));
    r = fresh->rollback(snap->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not found: blob " + sha256_hex("file"));
    EXPECT_EQ(fresh->rollback("nope").error().text(), "not found: snapshot nope");
}

TEST_F(Snapshots, RollbackNeverWritesOutsideOrCopiesForeignBytes) {
    write_file(ws() / "dir/a.txt", "a");
    auto snap = vfs->create_snapshot(std::nullopt);
    ASSERT_TRUE(snap);

    // The directory is swapped for a link out of the workspace: the restore replaces the link by
    // the directory instead of following it.
    fs::remove_all(ws() / "dir");
    fs::create_directory_symlink(outside(), ws() / "dir");
    auto r = vfs->rollback(snap->id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_FALSE(fs::is_symlink(ws() / "dir"));
    EXPECT_EQ(read_file(ws() / "dir/a.txt"), "a");

    // A dangling link standing where a file is restored is replaced, not written through.
    fs::remove_all(ws() / "dir");
    fs::create_directories(ws() / "dir");
    fs::create_symlink(outside() / "planted.txt", ws() / "dir/a.txt");
    ASSERT_TRUE(vfs->rollback(snap->id));
    EXPECT_FALSE(fs::exists(outside() / "planted.txt"));
    EXPECT_FALSE(fs::is_symlink(ws() / "dir/a.txt"));
    EXPECT_EQ(read_file(ws() / "dir/a.txt"), "a");

    // A hand-made manifest that names a path out of the workspace is invalid.
    const std::string h = sha256_hex("a");
    write_file(snaps() / "snap-1-evil.json", R"({"meta":{"id":"snap-1-evil","name":"evil","created_ms":1,"file_count":1,)"
                                           R"("total_bytes":1},"files":{"../../outside/evil.txt":{"hash":")" +
                                               h + R"(","size":1}}})");
    r = vfs->rollback("snap-1-evil");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Json);
    EXPECT_FALSE(fs::exists(outside() / "evil.txt"));

    // A blob file with foreign bytes is never copied in.
    write_file(ws() / "dir/a.txt", "changed");
    auto fresh = restart();
    write_file(blobs() / h, "forged");
    r = fresh->rollback(snap->id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not found: blob " + h);
    EXPECT_EQ(read_file(ws() / "dir/a.txt"), "changed");
}

TEST_F(Snapshots, LookupByIdNameAndAlias) {
    write_file(ws() / "f", "1");
    auto first = vfs->create_snapshot("a b");
    write_file(ws() / "f", "2");
    auto second = vfs->create_snapshot("a_b");
    ASSERT_TRUE(first && second);
    // This run: each name finds its own snapshot.
    EXPECT_EQ((*vfs->load_snapshot("a b"))->meta.id, first->id);
    EXPECT_EQ((*vfs->load_snapshot("a_b"))->meta.id, second->id);
    // After a restart the shared alias names the second snapshot; the first name must not restore it.
    auto fresh = restart();
    EXPECT_EQ((*fresh->load_snapshot("a_b"))->meta.id, second->id);
    EXPECT_EQ((*fresh->load_snapshot("a b"))->meta.id, first->id);
    EXPECT_EQ((*fresh->load_snapshot(first->id))->meta.id, first->id);

    // A snapshot named like another's id never hides that id.
    auto impostor = fresh->create_snapshot(first->id);
    ASSERT_TRUE(impostor);
    EXPECT_EQ((*fresh->load_snapshot(first->id))->meta.id, first->id);
    EXPECT_EQ(fresh->list_snapshots()->size(), 3u);

    // An alias naming a snapshot that is gone, or one that names itself, ends in not found.
    write_file(snaps() / "name-ghost.txt", "snap-0-gone\n");
    EXPECT_EQ(fresh->load_snapshot("ghost").error().text(), "not found: snapshot ghost");
    write_file(snaps() / "name-loop.txt", "loop");
    EXPECT_EQ(fresh->load_snapshot("loop").error().text(), "not found: snapshot loop");

    // Keys are not trimmed; keys holding "/" go through the alias.
    EXPECT_EQ(fresh->load_snapshot(" a_b").error().text(), "not found: snapshot  a_b");
    auto slashed = fresh->create_snapshot("release/1");
    ASSERT_TRUE(slashed);
    EXPECT_EQ((*restart()->load_snapshot("release/1"))->meta.id, slashed->id);
}

// A long-lived session keeps only a bounded number of manifests: the least recently used one is
// let go and read again from its file; names given in this run still find their own snapshot.
TEST_F(Snapshots, TheManifestCacheLetsGoTheLeastRecentlyUsed) {
    std::vector<SnapshotMeta> made;
    for (std::size_t i = 0; i < kManifestCacheEntries + 4; ++i) {
        write_file(ws() / "f", std::to_string(i));
        auto snap = vfs->create_snapshot("n" + std::to_string(i));
        ASSERT_TRUE(snap);
        made.push_back(*snap);
    }
    const auto reads = [&] { return vfs->io_counts().manifest_reads; };
    const auto lookup = [&](const std::string& key) {
        auto m = vfs->load_snapshot(key);
        EXPECT_TRUE(m) << key;
        return m ? (*m)->meta.id : std::string();
    };
    std::uint64_t before = reads();
    EXPECT_EQ(lookup(made.back().id), made.back().id);
    EXPECT_EQ(reads(), before);
    EXPECT_EQ(lookup(made.front().id), made.front().id);
    EXPECT_EQ(reads(), before + 1);
    EXPECT_EQ(lookup("n0"), made.front().id);  // used just now: still held
    EXPECT_EQ(reads(), before + 1);
    EXPECT_EQ(lookup("n1"), made[1].id);
    EXPECT_EQ(reads(), before + 2);
    EXPECT_EQ(vfs->list_snapshots()->size(), made.size());
    EXPECT_EQ((*vfs->load_snapshot("n2"))->files.at("f").hash, sha256_hex("2"));
}

TEST_F(Snapshots, ListingAndNameLookupReadOnlyNewOrChangedManifests) {
    std::vector<std::string> ids;
    for (const char* name : {"one", "two", "three"}) {
        write_file(ws() / "f", name);
        ids.push_back(vfs->create_snapshot(std::string(name))->id);
    }
    // Times well before the index's own write, so that no entry is racily clean.
    const timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};
    for (const auto& id : ids) ASSERT_EQ(::utimensat(AT_FDCWD, (snaps() / (id + ".json")).c_str(), old, 0), 0);
    const auto listed_ids = [](const std::shared_ptr<Vfs>& v) {
        std::vector<std::string> out;
        const auto listed = v->list_snapshots();
        for (const auto& m : *listed) out.push_back(m.id);
        return out;
    };
    EXPECT_EQ(listed_ids(make_vfs()), ids);  // builds the index
    auto warm = make_vfs();
    EXPECT_EQ(listed_ids(warm), ids);
    EXPECT_EQ(warm->io_counts().manifest_reads, 0u);
    // Without its alias a name is found through the index, reading that manifest alone.
    fs::remove(snaps() / "name-two.txt");
    auto by_name = make_vfs();
    EXPECT_EQ((*by_name->load_snapshot("two"))->meta.id, ids[1]);
    EXPECT_EQ(by_name->io_counts().manifest_reads, 1u);

    // A manifest that changed is read again (and, invalid now, left out); a damaged index is
    // rebuilt from the manifests.
    write_file(snaps() / (ids[0] + ".json"), "{\"meta\":");
    auto changed = make_vfs();
    EXPECT_EQ(listed_ids(changed), (std::vector<std::string>{ids[1], ids[2]}));
    EXPECT_EQ(changed->io_counts().manifest_reads, 1u);
    const std::string index = read_file(snaps() / "manifest-index");
    for (const std::string& bad : {index.substr(0, index.size() / 2), std::string("junk")}) {
        write_file(snaps() / "manifest-index", bad);
        auto rebuilt = make_vfs();
        EXPECT_EQ(listed_ids(rebuilt), (std::vector<std::string>{ids[1], ids[2]}));
        EXPECT_EQ(rebuilt->io_counts().manifest_reads, 3u);
    }
}

TEST_F(Snapshots, ABadManifestIsSkippedAtLoadButReportedByItsId) {
    write_file(ws() / "f", "1");
    auto good = vfs->create_snapshot(std::nullopt);
    ASSERT_TRUE(good);
    write_file(snaps() / "snap-2-broken.json", "{\"meta\":");
    write_file(snaps() / "x.JSON", "ignored");
    fs::create_directory(snaps() / "dir.json");
    auto fresh = restart();
    auto listed = fresh->list_snapshots();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, good->id);
    auto bad = fresh->load_snapshot("snap-2-broken");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
    EXPECT_EQ(bad.error().text(), "EOF while parsing a value at line 1 column 8");
}

TEST_F(Snapshots, Diff) {
    write_file(ws() / "same", "s");
    write_file(ws() / "edit", "one\ntwo\n");
    write_file(ws() / "del", "d");
    write_file(ws() / "bin", std::string("a\xff", 2));
    auto left = vfs->create_snapshot("left");
    ASSERT_TRUE(left);
    EXPECT_TRUE(vfs->diff_snapshot("left", "left")->empty());
    EXPECT_TRUE(vfs->diff_snapshot("left", ".")->empty());
    write_file(ws() / "edit", "one\nTWO\n");
    fs::remove(ws() / "del");
    write_file(ws() / "a.b", "x");
    write_file(ws() / "a/b", "y");
    write_file(ws() / "B", "z");
    write_file(ws() / "bin", std::string("b\xff", 2));
    fs::create_directory(ws() / "emptydir");
    auto d = vfs->diff_snapshot("left", "WORKSPACE");
    ASSERT_TRUE(d);
    std::vector<std::string> got;
    for (const auto& e : *d) got.push_back(e.path + " " + e.kind);
    EXPECT_EQ(got, (std::vector<std::string>{"B added", "a.b added", "a/b added", "bin changed", "del removed",
                                             "edit changed"}));
    EXPECT_EQ((*d)[5].detail, "--- left\n+++ right\n one\n-two\n+TWO\n");
    EXPECT_EQ((*d)[3].detail, "--- left\n+++ right\n-a\xEF\xBF\xBD\n+b\xEF\xBF\xBD\n");

    // Without blobs, a changed path shows its two hashes.
    auto right = vfs->create_snapshot("right");
    auto fresh = restart();
    for (const auto& e : fs::directory_iterator(blobs())) fs::remove(e.path());
    auto hd = fresh->diff_snapshot("left", "right");
    ASSERT_TRUE(hd);
    const auto& edit = hd->back();
    EXPECT_EQ(edit.detail, sha256_hex("one\ntwo\n") + " -> " + sha256_hex("one\nTWO\n"));

    EXPECT_EQ(vfs->diff_snapshot("nope", "nada").error().text(), "not found: snapshot nope");
    EXPECT_EQ(vfs->diff_snapshot("left", "workspace").error().text(), "not found: snapshot workspace");
}

TEST_F(Snapshots, ConcurrentWritesAndSnapshots) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            ASSERT_TRUE(vfs->write_workspace_file("f" + std::to_string(i % 20), std::to_string(i)));
    });
    for (int i = 0; i < 20; ++i) {
        auto s = vfs->create_snapshot(std::nullopt);
        ASSERT_TRUE(s || s.error().kind() == ErrorKind::InvalidArgument) << s.error().text();
    }
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace halvenor::vfs::test
