// Run directories, staging into them and importing out of them.
#include <sys/stat.h>

#include <regex>

#include "adapters/stage.h"
#include "support/adapter_fixture.h"
#include "vfs/workspace.h"

namespace halvenor::adapters::testing {
namespace {

// Gives each test a private directory tree with separate places for the workspace, the Vfs blobs
// and snapshots, and the run directory, so staging (workspace to run) and importing (run to
// workspace) can be checked from both ends. vfs_ is declared after t_ and so is destroyed before
// it, while the tree it was opened on still has its owner.
class StageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"workspace", "blobs", "snapshots", "run"}) fs::create_directories(t_.path() / d);
        vfs_ = std::make_unique<vfs::Vfs>(t_.path() / "workspace", t_.path() / "blobs", t_.path() / "snapshots");
    }
    fs::path ws() const { return t_.path() / "workspace"; }
    fs::path run() const { return t_.path() / "run"; }
    // Takes any result type that has error().text(). A result that unexpectedly succeeded gives
    // "(success)", so a comparison with an expected message fails with readable text and error()
    // is not called on a value.
    std::string error_of(const auto& r) { return r ? std::string("(success)") : r.error().text(); }

    TempDir t_;
    std::unique_ptr<vfs::Vfs> vfs_;
};

TEST_F(StageTest, RunDirectoryNames) {
    auto dir = create_run_dir(t_.path() / "base" / "adapter-runs");
    ASSERT_TRUE(dir.has_value());
    // The name is "run-" and a version 4 UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(dir->filename().string(),
                         std::regex("run-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(fs::is_directory(*dir));

    auto browser = create_browser_run_dir();
    ASSERT_TRUE(browser.has_value());
    EXPECT_TRUE(std::regex_match(browser->first.filename().string(), std::regex("hvn[0-9a-f]{10}")));
    EXPECT_EQ(browser->first.parent_path(), fs::temp_directory_path());
    // The pair holds the run directory and an empty subdirectory "p" inside it, so removing the
    // first also removes the second.
    EXPECT_EQ(browser->second, browser->first / "p");
    EXPECT_TRUE(fs::is_directory(browser->second) && fs::is_empty(browser->second));
    // Closed to other users, in the shared temporary directory above all, as are staged files.
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the
        // comparisons below are exact. Had stat failed, the zeroed struct would give mode 0 and
        // the check would fail.
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(*dir), 0700u);
    EXPECT_EQ(mode(browser->first), 0700u);
    EXPECT_EQ(mode(browser->second), 0700u);
    write_file(ws() / "page.html", "p");
    write_file(ws() / "tree" / "f.txt", "f");
    auto staged = stage_input(browser->first, *vfs_, "page.html");
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(mode(*staged), 0600u);
    ASSERT_TRUE(stage_workspace(*dir, *vfs_).has_value());
    EXPECT_EQ(mode(*dir / "tree" / "f.txt"), 0600u);
    // Both run directories hold staged files by now, so removal has to be recursive.
    remove_run_dir(*dir);
    remove_run_dir(browser->first);
    EXPECT_FALSE(fs::exists(browser->first));
    remove_run_dir(browser->first);  // already gone: quiet

    write_file(t_.path() / "plain", "x");
    // A regular file cannot be the parent of a run directory. Only the first 15 characters, the
    // length of "Not a directory", are compared, so the rest of the error text may vary.
    EXPECT_EQ(error_of(create_run_dir(t_.path() / "plain")).substr(0, 15), "Not a directory");
}

TEST_F(StageTest, StageInput) {
    write_file(ws() / "docs" / "page.html", "<p>hi</p>");
    fs::create_directories(ws() / "folder");
    // The outer blanks and the "." component are dropped, while the "docs" directory is kept
    // beneath the run directory.
    auto host = stage_input(run(), *vfs_, " docs/./page.html ");
    ASSERT_TRUE(host.has_value()) << error_of(host);
    EXPECT_EQ(*host, run() / "docs" / "page.html");
    EXPECT_EQ(read_file(*host), "<p>hi</p>");

    // Parent steps, absolute paths and drive letters are refused alike, and each message repeats
    // the path as it was given. They are reported as escapes and not as missing files, although
    // none of them exists in the workspace either.
    EXPECT_EQ(error_of(stage_input(run(), *vfs_, "../secret.txt")), "path escapes workspace: ../secret.txt");
    EXPECT_EQ(error_of(stage_input(run(), *vfs_, "/etc/passwd")), "path escapes workspace: /etc/passwd");
    EXPECT_EQ(error_of(stage_input(run(), *vfs_, "C:\\x.txt")), "path escapes workspace: C:\\x.txt");
    EXPECT_EQ(error_of(stage_input(run(), *vfs_, "missing.txt")), "not found: missing.txt");
    EXPECT_EQ(error_of(stage_input(run(), *vfs_, "folder")), "invalid argument: folder is a directory");
    // The refused "../secret.txt" must not turn up under its bare name, as it would if the parent
    // step were simply stripped.
    EXPECT_FALSE(fs::exists(run() / "secret.txt"));
}

TEST_F(StageTest, StageWorkspace) {
    // An empty workspace is a success that stages nothing, not an error.
    EXPECT_TRUE(stage_workspace(run(), *vfs_).has_value());
    EXPECT_TRUE(fs::is_empty(run()));

    write_file(ws() / "a.txt", "a");
    // The explicit length of 2 keeps the leading zero byte; built from a plain C string, the
    // content would be empty.
    write_file(ws() / "x" / "y" / "b.bin", std::string("\0b", 2));
    fs::create_directories(ws() / "empty");
    write_file(t_.path() / "outside.txt", "secret");
    fs::create_symlink(t_.path() / "outside.txt", ws() / "link.txt");
    fs::create_directory_symlink(t_.path(), ws() / "dirlink");
    // Opening a FIFO for reading blocks until a writer appears, so staging has to pass over it by
    // its type, without trying to read it.
    ASSERT_EQ(::mkfifo((ws() / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(stage_workspace(run(), *vfs_).has_value());
    EXPECT_EQ(read_file(run() / "a.txt"), "a");
    EXPECT_EQ(read_file(run() / "x" / "y" / "b.bin"), std::string("\0b", 2));
    // Directories appear in the run directory only where a staged file needs them, so x/y exists
    // and "empty" does not.
    EXPECT_FALSE(fs::exists(run() / "empty"));
    // symlink_status looks at the entry itself. A plain exists() follows links and would miss a
    // copied link whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(run() / "link.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(run() / "dirlink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(run() / "fifo")));
    const auto files = list_run_files(run());
    // The two are a.txt and x/y/b.bin; the directories x and x/y are not counted.
    EXPECT_EQ(files.size(), 2u);
}

// The cap is inclusive: 1024 bytes pass and 1025 are refused. On success the result is the number
// of bytes imported.
TEST_F(StageTest, ImportOutputCap) {
    const std::uint64_t cap = 1024;
    write_file(run() / "exact.bin", std::string(cap, 'x'));
    write_file(run() / "over.bin", std::string(cap + 1, 'x'));
    auto ok = import_output(*vfs_, run(), run() / "exact.bin", "out/exact.bin", cap);
    ASSERT_TRUE(ok.has_value()) << error_of(ok);
    EXPECT_EQ(*ok, cap);
    EXPECT_EQ(read_file(ws() / "out" / "exact.bin").size(), cap);
    EXPECT_EQ(error_of(import_output(*vfs_, run(), run() / "over.bin", "over.bin", cap)),
              "limit exceeded: adapter output exceeds 1024 bytes");
    // An oversized output leaves nothing in the workspace, not even a part cut off at the cap.
    EXPECT_FALSE(fs::exists(ws() / "over.bin"));
    EXPECT_EQ(error_of(import_output(*vfs_, run(), run() / "none.bin", "none.bin", cap)),
              "not found: adapter output missing: " + (run() / "none.bin").string());
    // The imported file is known to the workspace (a snapshot sees it).
    auto snap = vfs_->create_snapshot(std::nullopt);
    ASSERT_TRUE(snap.has_value());
    // Only out/exact.bin counts; the refused and the missing output added no entry.
    EXPECT_EQ(snap->file_count, 1u);
}

TEST_F(StageTest, ImportOutputs) {
    write_file(run() / "out" / "a.png", "png");
    fs::create_directories(run() / "sub");
    // One real file, one name that was never written and one directory. The last two are left out
    // without an error, and the backslash name comes back with a forward slash.
    auto got = import_outputs(run(), *vfs_, {"out\\a.png", "missing.png", "sub"}, 1024);
    ASSERT_TRUE(got.has_value()) << error_of(got);
    EXPECT_EQ(*got, std::vector<std::string>{"out/a.png"});
    EXPECT_EQ(read_file(ws() / "out" / "a.png"), "png");
    // A missing output is tolerated, but a path that leaves the run directory fails the whole
    // call.
    EXPECT_EQ(error_of(import_outputs(run(), *vfs_, {"../x.png"}, 1024)), "path escapes workspace: ../x.png");
}

TEST_F(StageTest, LinksLeftByTheProgramAreNeverFollowed) {
    // A program could leave links to host files; importing them would copy those files into the
    // workspace.
    write_file(t_.path() / "host-secret", "secret");
    fs::create_symlink(t_.path() / "host-secret", run() / "out.png");
    // Here the last component of d/host-secret is a regular file and only its parent is a link, so
    // a check of the last component alone would let it through.
    fs::create_directory_symlink(t_.path(), run() / "d");
    auto got = import_outputs(run(), *vfs_, {"out.png", "d/host-secret"}, 1024);
    ASSERT_TRUE(got.has_value()) << error_of(got);
    EXPECT_TRUE(got->empty());
    // For a single named output a link counts as missing and is an error, while import_outputs
    // above just leaves it out of its list.
    EXPECT_EQ(error_of(import_output(*vfs_, run(), run() / "out.png", "out.png", 1024)),
              "not found: adapter output missing: " + (run() / "out.png").string());
    EXPECT_EQ(error_of(import_output(*vfs_, run(), run() / "d" / "host-secret", "s", 1024)),
              "not found: adapter output missing: " + (run() / "d" / "host-secret").string());
    EXPECT_TRUE(list_run_files(run()).empty());
    EXPECT_FALSE(fs::exists(ws() / "out.png"));
}

}  // namespace
}  // namespace halvenor::adapters::testing
