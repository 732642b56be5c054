// The WASI host as real wasm32-wasi C guests use it: arguments, standard streams, files in the
// workspace, escape attempts, a read-only workspace and clock waits against the deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/wasm_fixture.h"

namespace halvenor::wasm::test {
namespace {

// Each test loads a compiled guest by name and runs it through the base fixture's run(). Without
// HALVENOR_GUEST_DIR there are no guests to load, so the tests are skipped rather than failed.
class WasiGuest : public WasmTest {
  protected:
    std::string guest(const std::string& name) {
#ifdef HALVENOR_GUEST_DIR
        return read_file(std::filesystem::path(HALVENOR_GUEST_DIR) / (name + ".wasm"));
#else
        (void)name;
        return {};
#endif
    }
    void SetUp() override {
        WasmTest::SetUp();
#ifndef HALVENOR_GUEST_DIR
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so the empty string
        // guest() returns in this build never reaches run().
        GTEST_SKIP() << "no wasm32-wasi toolchain (clang, lld, wasi-libc) at configure time";
#endif
    }
};

TEST_F(WasiGuest, HelloSeesArgumentsStdinAndNoEnvironment) {
    // The two arguments give argc=3 because the host supplies argv[0] itself; the space in "two
    // words" must not split it.
    auto r = run(guest("hello"), std::nullopt, {}, {"one", "two words"}, "piped input");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_text,
              "argc=3\nargv[0]=halvenor-wasm\nargv[1]=one\nargv[2]=two words\nenviron=0\n"
              "stdin=piped input|eof=1\n");
    EXPECT_EQ(r->stderr_text, "to stderr\n");
    EXPECT_FALSE(r->result.has_value());
    EXPECT_GT(r->fuel_consumed, 0u);

    auto empty = run(guest("hello"));
    ASSERT_TRUE(empty);
    // With the default empty stdin the guest meets end of file at once, so nothing stands between
    // "stdin=" and "|".
    EXPECT_NE(empty->stdout_text.find("stdin=|eof=1"), std::string::npos);

    // main's non-zero return reaches the host through proc_exit.
    auto failing = run(guest("hello"), std::nullopt, {}, {"fail"});
    ASSERT_TRUE(failing);
    // The guest's status 7 is not handed on as exit_code: that becomes 1, and the 7 appears in a
    // line added after the guest's own stderr output.
    EXPECT_EQ(failing->exit_code, 1);
    EXPECT_EQ(failing->stderr_text, "to stderr\nwasm exited with status 7");
}

TEST_F(WasiGuest, FilesInTheWorkspace) {
    write_file(workspace_ / "input.txt", "from the host\n");
    auto r = run(guest("files"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_text,
              "input=from the host\n\nmkdir=ok\ncreate=ok\nstat=ok\npread=ok\nseek=ok\nrename=ok\nreaddir=ok\n"
              "unlink=ok\ntruncate=ok\nclock=ok\nrandom=ok\n")
        << r->stderr_text;
    // Checked from the host side, so the guest's own "ok" lines are backed by what is really on
    // disk.
    EXPECT_EQ(read_file(workspace_ / "out" / "renamed.txt"), "written");
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "scratch.txt"));
}

TEST_F(WasiGuest, EscapeAttemptsAreRefused) {
    // The secret lies in the workspace's parent, one ".." away, and is still removed by TearDown.
    write_file(root_.path() / "secret.txt", "secret");
    std::filesystem::create_directories(workspace_ / "a");
    // This link's name is inside the workspace but its target is outside, so checking the name
    // alone would not stop it.
    std::filesystem::create_symlink(root_.path() / "secret.txt", workspace_ / "outlink");
    // Opening a FIFO can block until the other end is opened, which nothing here does, so the
    // guest has to be refused instead of left waiting.
    ASSERT_EQ(::mkfifo((workspace_ / "fifo").c_str(), 0644), 0);
    auto r = run(guest("escape"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_text.find("escaped"), std::string::npos) << r->stdout_text;
    EXPECT_NE(r->stdout_text.find("refused:fifo:Permission denied"), std::string::npos) << r->stdout_text;
    EXPECT_NE(r->stdout_text.find("refused:dotdot:Capabilities insufficient"), std::string::npos) << r->stdout_text;
    EXPECT_EQ(r->exit_code, 0) << r->stdout_text;
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "created.txt"));
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "made"));
}

TEST_F(WasiGuest, ReadOnlyWorkspaceRefusesChanges) {
    write_file(workspace_ / "input.txt", "x");
    auto r = run(guest("readonly"), std::nullopt, {}, {}, {}, /*read_only=*/true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_text,
              "read=ok\nwrite=Read-only file system\nmkdir=Read-only file system\nunlink=Read-only file system\n");
    EXPECT_TRUE(std::filesystem::exists(workspace_ / "input.txt"));
    EXPECT_FALSE(std::filesystem::exists(workspace_ / "new.txt"));
}

TEST_F(WasiGuest, ClockWaitsStopAtTheDeadline) {
    // run() passes limits_ as it stands at the call, so the limit has to be set first.
    limits_.timeout_ms = 200;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(guest("sleeper"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "timeout after 200 ms");
    // The 5 s bound leaves slack for slow machines yet still catches a wait that runs far past the
    // 200 ms limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace halvenor::wasm::test
