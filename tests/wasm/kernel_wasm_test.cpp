// Kernel::wasm_run: the gate, the per-call overrides and their cap, and the session workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "platform/uuid.h"
#include "vfs/workspace.h"
#include "wasm/runtime.h"

namespace halvenor::kernel {
namespace {

// The span borrows the string's storage, so the string must outlive it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Never returns by itself; only the fuel or the time limit can end it.
const std::string kLoop = R"((module (func (export "run") (loop $l (br $l)))))";

class KernelWasm : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("halvenor-kwasm-" + platform::uuid_v4());
        auto cfg = KernelConfig::make(dir_);
        cfg.scheduler_workers = 1;
        // These two values are the base of the override cap, so the figures expected below,
        // 1,000,000 units and 1000 ms, change with them.
        cfg.wasm.fuel = 10'000;
        cfg.wasm.timeout_ms = 10;
        auto k = rt_.block_on(Kernel::open(cfg));
        ASSERT_TRUE(k) << k.error().text();
        kernel_ = *k;
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp has failed, so kernel_ may still be null
        // here. The directory goes last, once nothing can write to it.
        rt_.stop();
        // Coroutines the stopped runtime still holds keep the kernel, and its background compiles
        // write under dir_.
        if (kernel_) kernel_->wasm().wait_for_compiles();
        kernel_.reset();
        std::filesystem::remove_all(dir_);
    }
    // An override left as nullopt keeps the configured limit.
    Result<WasmRunResult> run(const std::string& session, const std::string& module,
                              std::optional<std::uint64_t> fuel = std::nullopt,
                              std::optional<std::uint64_t> timeout_ms = std::nullopt) {
        return kernel_->wasm_run(session, bytes(module), {}, "", std::nullopt, {}, fuel, timeout_ms);
    }

    // Declared before kernel_, so it is destroyed after it.
    platform::Runtime rt_{2};
    std::filesystem::path dir_;
    std::shared_ptr<Kernel> kernel_;
};

TEST_F(KernelWasm, GateComesFirst) {
    EXPECT_EQ(run("nope", kLoop).error().text(), "not found: session nope");
    SessionPolicy no_wasm = SessionPolicy::all();
    no_wasm.allow_wasm = false;
    ASSERT_TRUE(kernel_->session_create(std::string("s"), "s", no_wasm));
    // The module is deliberately not wasm: a permission error instead of a compile error shows
    // that the capability is checked before the module is looked at.
    auto denied = run("s", "not even a module");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().text(), "permission denied: session s lacks capability allow_wasm");
}

TEST_F(KernelWasm, OverridesReplaceTheLimitsUpToACap) {
    const std::string counted = R"((module (func (export "run") (result i32) (local i32)
        (loop $l (local.set 0 (i32.add (local.get 0) (i32.const 1)))
                 (br_if $l (i32.lt_u (local.get 0) (i32.const 10000))))
        local.get 0)))";
    // The configured 10,000 units are too little; a time-out override leaves the fuel as configured.
    EXPECT_EQ(run("default", counted, std::nullopt, 5000).error().kind(), ErrorKind::FuelExhausted);
    // The guest makes 10,000 passes of about eight instructions, some 80,000 in all, which is
    // beyond the configured 10,000 units but far below this override.
    auto more = run("default", counted, 1'000'000, 5000);
    ASSERT_TRUE(more) << more.error().text();
    EXPECT_EQ(more->result, "I32(10000)");

    // Absurd overrides are cut to 100 times the configured limits: 1,000,000 units of fuel...
    auto endless = run("default", kLoop, std::uint64_t(1) << 62, std::uint64_t(1) << 62);
    ASSERT_FALSE(endless);
    // The kind also shows which limit comes first: a bare loop burns 1,000,000 units well before
    // 1000 ms have passed.
    EXPECT_EQ(endless.error().kind(), ErrorKind::FuelExhausted);
    // ... and 1000 ms, here for a guest that asks the host to wait 10 s.
    const std::string sleeper = R"((module
        (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
        (memory (export "memory") 1)
        (func (export "run")
            (i32.store (i32.const 16) (i32.const 1))
            (i64.store (i32.const 24) (i64.const 10000000000))
            (drop (call $poll (i32.const 0) (i32.const 64) (i32.const 1) (i32.const 128))))))";
    // The guest's subscription starts at address 0 and is zero except for clock 1 at 16 and
    // 10,000,000,000 ns at 24. A zero tag means a clock event and zero flags a relative time,
    // hence the 10 s wait.
    const auto start = std::chrono::steady_clock::now();
    auto waited = run("default", sleeper, std::nullopt, std::uint64_t(1) << 62);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().text(), "timeout after 1000 ms");
    // Three seconds lies between the 1 s cap and the 10 s wait, so the host must have cut the wait
    // short instead of checking the time afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(KernelWasm, RunsInTheSessionWorkspaceReadOnlyWithoutVfsWrite) {
#ifndef HALVENOR_GUEST_DIR
    GTEST_SKIP() << "no wasm32-wasi toolchain at configure time";
#else
    std::ifstream in(std::filesystem::path(HALVENOR_GUEST_DIR) / "readonly.wasm", std::ios::binary);
    const std::string guest{std::istreambuf_iterator<char>(in), {}};
    SessionPolicy reader = SessionPolicy::all();
    reader.vfs_write = false;
    ASSERT_TRUE(kernel_->session_create(std::string("reader"), "reader", reader));
    // Both workspaces need the file because the guest reads it and then tries to delete it.
    for (const char* id : {"default", "reader"}) {
        auto s = kernel_->session(id);
        ASSERT_TRUE(s);
        std::ofstream(s->vfs->root() / "input.txt") << "x";
    }
    // Both overrides exceed the cap, so the guest really runs with 1,000,000 units and 1000 ms.
    auto writer = run("default", guest, 50'000'000, 5000);
    ASSERT_TRUE(writer) << writer.error().text();
    EXPECT_EQ(writer->stdout_text, "read=ok\nwrite=ok\nmkdir=ok\nunlink=ok\n");
    EXPECT_TRUE(std::filesystem::exists(kernel_->session("default")->vfs->root() / "new.txt"));

    auto ro = run("reader", guest, 50'000'000, 5000);
    ASSERT_TRUE(ro) << ro.error().text();
    // The refusals reach the guest as errno values, so the run itself still succeeds and prints
    // all four lines.
    EXPECT_EQ(ro->stdout_text,
              "read=ok\nwrite=Read-only file system\nmkdir=Read-only file system\nunlink=Read-only file system\n");
#endif
}

TEST_F(KernelWasm, BootCreatesTheRuntimeWithAnEmptyCache) {
    EXPECT_EQ(kernel_->wasm().cache_size(), 0u);
    ASSERT_TRUE(run("default", R"((module (func (export "run"))))"));
    // One run of a new module adds one entry, so the 0 above reflects an empty cache and not a
    // counter that stands still.
    EXPECT_EQ(kernel_->wasm().cache_size(), 1u);
}

}  // namespace
}  // namespace halvenor::kernel
