// Kernel::native_run: the gate, the kernel's policy copy, the session workspace and the
// confinement to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kernel/kernel.h"
#include "native/result.h"
#include "platform/confinement.h"
#include "platform/runtime.h"
#include "platform/uuid.h"
#include "vfs/workspace.h"

namespace halvenor::kernel {
namespace {

// Opens a real kernel on a uniquely named temporary data directory and runs small system commands
// through native_run, checking error texts, the working directory and what a confined command can
// reach. run() blocks the test thread until the coroutine has its result. The "default" session is
// used without being created here; others come from session_create. TearDown stops the runtime
// before it drops the kernel, and removes the directory last.
class KernelNative : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("halvenor-knative-" + platform::uuid_v4());
        auto cfg = KernelConfig::make(dir_);
        cfg.scheduler_workers = 1;
        auto k = rt_.block_on(Kernel::open(cfg));
        ASSERT_TRUE(k) << k.error().text();
        kernel_ = *k;
    }
    void TearDown() override {
        rt_.stop();
        kernel_.reset();
        std::filesystem::remove_all(dir_);
    }
    Result<NativeRunResult> run(std::string session, std::string program, std::vector<std::string> args,
                                std::optional<std::uint64_t> timeout_ms = std::nullopt) {
        return rt_.block_on(kernel_->native_run(std::move(session), std::move(program), std::move(args), timeout_ms));
    }

    platform::Runtime rt_{2};
    std::filesystem::path dir_;
    std::shared_ptr<Kernel> kernel_;
};

TEST_F(KernelNative, GateAndDefaultPolicy) {
    // The checks have an order: an unknown session is reported first, then a missing capability,
    // then the command policy. rm is also denied by name, yet session s gets the allow_exec text.
    EXPECT_EQ(run("nope", "echo", {}).error().text(), "not found: session nope");
    SessionPolicy no_exec = SessionPolicy::all();
    no_exec.allow_exec = false;
    ASSERT_TRUE(kernel_->session_create(std::string("s"), "s", no_exec));
    EXPECT_EQ(run("s", "rm", {}).error().text(), "permission denied: session s lacks capability allow_exec");

    EXPECT_EQ(run("default", "rm", {"-rf", "/"}).error().text(), "policy violation: command 'rm' is denied");
    EXPECT_EQ(run("default", "python3", {}).error().text(),
              "policy violation: command 'python3' is not on the allowlist");
    // sleep passes the allow list, and a time-out of 0 counts as 1 ms, not as "no limit".
    EXPECT_EQ(run("default", "sleep", {"10"}, 0).error().text(), "timeout after 1 ms");
}

TEST_F(KernelNative, RunsInTheSessionWorkspace) {
    auto r = run("default", "pwd", {});
    ASSERT_TRUE(r) << r.error().text();
    // pwd prints the resolved path, so the root is made canonical in case the temporary directory
    // is reached through a link.
    EXPECT_EQ(r->stdout_text, std::filesystem::canonical(kernel_->session("default")->vfs->root()).string() + "\n");
    EXPECT_EQ(r->status, 0);
}

// With the default allow list, a command reaches its own workspace and nothing else of the data
// directory, another session, the home directory or halvenor's own process.
TEST_F(KernelNative, ConfinedToItsSession) {
    if (platform::landlock_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock here";
    ASSERT_TRUE(kernel_->session_create(std::string("B"), "B", SessionPolicy::all()));
    const auto other = kernel_->session("B")->vfs->root() / "secret.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes the text before a
    // command looks for it.
    std::ofstream(other) << "B's secret";
    const auto own = kernel_->session("default")->vfs->root() / "mine.txt";
    std::ofstream(own) << "mine";
    const char* home_env = std::getenv("HOME");
    ASSERT_NE(home_env, nullptr);
    const auto home_file = std::filesystem::path(home_env) / (".halvenor-confine-" + platform::uuid_v4());
    std::ofstream(home_file) << "home";
    const std::string environ_path = "/proc/" + std::to_string(::getpid()) + "/environ";

    for (const std::string& path :
         {other.string(), (dir_ / "memory.vost").string(), home_file.string(), environ_path}) {
        auto r = run("default", "cat", {path});
        // cat itself starts, so the run succeeds as a call; the refusal shows in the status, the
        // empty output and the message on stderr.
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_NE(r->status, 0) << path;
        EXPECT_EQ(r->stdout_text, "") << path;
        // Refused, or (halvenor's process in the command's own /proc) not there at all.
        EXPECT_TRUE(r->stderr_text.find("Permission denied") != std::string::npos ||
                    r->stderr_text.find("No such file") != std::string::npos)
            << path << ": " << r->stderr_text;
    }
    // The data directory must not even be listable, whatever the modes of its files.
    auto listing = run("default", "ls", {dir_.string()});
    EXPECT_NE(listing->status, 0);
    std::filesystem::remove(home_file);

    // The relative name resolves because the workspace is the working directory.
    auto mine = run("default", "cat", {"mine.txt"});
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->status, 0);
    EXPECT_EQ(mine->stdout_text, "mine");
    auto ls = run("default", "ls", {});
    EXPECT_EQ(ls->stdout_text, "mine.txt\n");
}

}  // namespace
}  // namespace halvenor::kernel
