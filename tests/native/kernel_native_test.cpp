// Kernel::native_run: the gate, the kernel's policy copy, the session workspace.
#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/kernel.h"
#include "native/result.h"
#include "platform/runtime.h"
#include "platform/uuid.h"
#include "vfs/workspace.h"

namespace halvenor::kernel {
namespace {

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
    EXPECT_EQ(run("nope", "echo", {}).error().text(), "not found: session nope");
    SessionPolicy no_exec = SessionPolicy::all();
    no_exec.allow_exec = false;
    ASSERT_TRUE(kernel_->session_create(std::string("s"), "s", no_exec));
    EXPECT_EQ(run("s", "rm", {}).error().text(), "permission denied: session s lacks capability allow_exec");

    EXPECT_EQ(run("default", "rm", {"-rf", "/"}).error().text(), "policy violation: command 'rm' is denied");
    EXPECT_EQ(run("default", "python3", {}).error().text(),
              "policy violation: command 'python3' is not on the allowlist");
    EXPECT_EQ(run("default", "sleep", {"10"}, 0).error().text(), "timeout after 1 ms");
}

TEST_F(KernelNative, RunsInTheSessionWorkspace) {
    auto r = run("default", "pwd", {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_text, std::filesystem::canonical(kernel_->session("default")->vfs->root()).string() + "\n");
    EXPECT_EQ(r->status, 0);
}

}  // namespace
}  // namespace halvenor::kernel
