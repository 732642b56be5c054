// The kernel's workspace and snapshot operations: gates, session warm-up, the vfs_write task kind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "platform/uuid.h"

namespace halvenor::kernel {
namespace {

namespace fs = std::filesystem;

// Runs a real kernel over a data directory of its own. open() is separate from SetUp so that a
// test can reset k and open a second kernel on the same directory, as a restart would.
class KernelVfs : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("halvenor-kvfs-" + platform::uuid_v4());
        open();
    }
    void TearDown() override {
        // The kernel is released before the directory it works in is removed.
        k.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void open() {
        auto cfg = KernelConfig::make(dir);
        // Workspace files and snapshots still go to disk under dir with this set, which the
        // warm-up test relies on.
        cfg.memory_only = true;
        cfg.scheduler_workers = 2;
        auto opened = rt.block_on(Kernel::open(cfg));
        ASSERT_TRUE(opened) << opened.error().text();
        k = *opened;
    }
    std::string make_session(SessionPolicy p) {
        auto info = k->session_create(std::nullopt, "t", p);
        EXPECT_TRUE(info);
        return info->id;
    }

    // Declared before k, so it is destroyed after it: a kernel still held at that point does not
    // outlive its runtime.
    platform::Runtime rt{4};
    fs::path dir;
    std::shared_ptr<Kernel> k;
};

TEST_F(KernelVfs, GateComesBeforeThePath) {
    SessionPolicy read_only;
    read_only.vfs_read = true;
    const std::string id = make_session(read_only);
    // The path points out of the workspace, but the message is about the capability, so the gate
    // is checked before the path is judged.
    EXPECT_EQ(k->vfs_write(id, "../escape", "x").error().text(),
              "permission denied: session " + id + " lacks capability vfs_write");
    EXPECT_EQ(k->vfs_read("nobody", "a").error().text(), "not found: session nobody");
    EXPECT_EQ(k->snapshot_create(id, std::nullopt).error().text(),
              "permission denied: session " + id + " lacks capability allow_snapshot");
    EXPECT_TRUE(k->snapshot_list(id));  // needs vfs_read only
    // This session lacks both allow_snapshot and vfs_write, and the message names the first. The
    // session below holds allow_snapshot and is then refused for vfs_write, so a rollback needs
    // both.
    EXPECT_EQ(k->snapshot_rollback(id, "x").error().text(),
              "permission denied: session " + id + " lacks capability allow_snapshot");
    SessionPolicy snap_only;
    snap_only.allow_snapshot = true;
    const std::string s2 = make_session(snap_only);
    EXPECT_EQ(k->snapshot_rollback(s2, "x").error().text(),
              "permission denied: session " + s2 + " lacks capability vfs_write");
    EXPECT_EQ(k->vfs_diff(s2, "a", "b").error().text(),
              "permission denied: session " + s2 + " lacks capability vfs_read");
}

TEST_F(KernelVfs, OperationsEndToEnd) {
    const std::string id = make_session(SessionPolicy::all());
    ASSERT_TRUE(k->vfs_write(id, "docs/a.txt", "one\ntwo\n"));
    ASSERT_TRUE(k->vfs_append(id, "docs/a.txt", "three\n"));
    EXPECT_EQ(*k->vfs_read(id, "docs/a.txt"), "one\ntwo\nthree\n");
    // A missing file counts as empty on its side of the diff, so every line of the other file
    // appears as added.
    EXPECT_EQ(*k->vfs_diff(id, "missing", "docs/a.txt"), "--- missing\n+++ docs/a.txt\n+one\n+two\n+three\n");
    EXPECT_EQ(*k->vfs_glob(id, "*.txt"), (std::vector<std::string>{"docs/a.txt"}));
    EXPECT_EQ(k->vfs_glob(id, "a[b").error().text(),
              "invalid argument: error parsing glob 'a[b': unclosed character class; missing ']'");
    EXPECT_TRUE(k->vfs_glob(id, "")->empty());
    auto found = k->vfs_search(id, "", std::string("two"));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].kind, "match");
    EXPECT_EQ((*found)[0].detail, "two");
    EXPECT_EQ(k->vfs_search(id, "**", std::nullopt)->size(), 1u);  // files only, not "docs"
    EXPECT_EQ(k->vfs_stat(id, "docs")->is_dir, true);
    EXPECT_EQ(k->vfs_list(id, ".")->size(), 1u);

    auto snap = k->snapshot_create(id, std::string("v1"));
    ASSERT_TRUE(snap);
    ASSERT_TRUE(k->vfs_delete(id, "docs"));
    // "WORKSPACE" in place of a snapshot stands for the live tree. Since v1 is on the left, a file
    // deleted since then shows as "removed".
    EXPECT_EQ(k->snapshot_diff(id, "v1", "WORKSPACE")->front().kind, "removed");
    auto back = k->snapshot_rollback(id, "v1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, snap->id);
    EXPECT_EQ(*k->vfs_read(id, "docs/a.txt"), "one\ntwo\nthree\n");
    // The rollback returns the snapshot it restored, and it adds none of its own to the list.
    EXPECT_EQ(k->snapshot_list(id)->size(), 1u);
}

TEST_F(KernelVfs, SessionCreationWarmsTheWorkspace) {
    // The id is fixed, so that the second kernel below can open a session over the same directory.
    ASSERT_TRUE(k->session_create(std::string("w"), "w", SessionPolicy::all()));
    ASSERT_TRUE(k->vfs_write("w", "a.txt", "kept"));
    auto snap = k->snapshot_create("w", std::string("named"));
    ASSERT_TRUE(snap);
    // A new kernel over the same data directory finds the files and the snapshot by id and name.
    // One damaged manifest must not stop the session from opening.
    const fs::path snaps = dir / "sessions" / "w" / "snapshots";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the new kernel looks at it.
    std::ofstream(snaps / "snap-1-damaged.json") << "{\"meta\":";
    // The old kernel is let go first, so that two do not work on the same directory.
    k.reset();
    open();
    ASSERT_TRUE(k->session_create(std::string("w"), "w", SessionPolicy::all()));
    // The damaged snapshot is reported as a Json error when asked for by id, while the listing
    // below leaves it out.
    EXPECT_EQ(k->snapshot_rollback("w", "snap-1-damaged").error().kind(), ErrorKind::Json);
    auto listed = k->snapshot_list("w");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, snap->id);
    ASSERT_TRUE(k->vfs_write("w", "a.txt", "changed"));
    // The new kernel did not create this snapshot, so it can know the name only from what was
    // saved on disk.
    ASSERT_TRUE(k->snapshot_rollback("w", "named"));
    EXPECT_EQ(*k->vfs_read("w", "a.txt"), "kept");
}

TEST_F(KernelVfs, VfsWriteTaskKind) {
    const std::string id = make_session(SessionPolicy::all());
    SessionPolicy none;
    const std::string locked = make_session(none);
    // Submits a task and blocks until it has finished. A task that fails is still a successful
    // wait, so callers must check the status themselves.
    const auto run = [&](const std::string& sid, Json payload) {
        auto t = k->task_submit(sid, "w", 0, {}, std::move(payload));
        EXPECT_TRUE(t);
        auto done = rt.block_on(k->task_wait(t->id, 10000));
        EXPECT_TRUE(done) << done.error().text();
        return *done;
    };
    auto ok = run(id, Json{{"kind", "vfs_write"}, {"path", "t/x.txt"}, {"content", "from task"}});
    EXPECT_EQ(ok.status, TaskStatus::Succeeded);
    EXPECT_EQ(*ok.result, (Json{{"wrote", "t/x.txt"}}));
    EXPECT_EQ(*k->vfs_read(id, "t/x.txt"), "from task");

    auto missing = run(id, Json{{"kind", "vfs_write"}, {"path", "y"}});
    EXPECT_EQ(missing.status, TaskStatus::Failed);
    EXPECT_EQ(*missing.error, "invalid argument: missing content");
    // The missing content is noticed before the file is created, so no empty "y" is left behind.
    EXPECT_FALSE(k->vfs_read(id, "y"));
    // Both fields are wrong here, as the path is absent and the content is a number. The message
    // names the path, so that is checked first.
    auto no_path = run(id, Json{{"kind", "vfs_write"}, {"content", 5}});
    EXPECT_EQ(*no_path.error, "invalid argument: missing path");

    // Submitting works even without the capability, as run() expects. The refusal comes from the
    // task itself and is recorded as its error.
    auto denied = run(locked, Json{{"kind", "vfs_write"}, {"path", "x"}, {"content", "c"}});
    EXPECT_EQ(denied.status, TaskStatus::Failed);
    EXPECT_EQ(*denied.error, "permission denied: session " + locked + " lacks capability vfs_write");
}

}  // namespace
}  // namespace halvenor::kernel
