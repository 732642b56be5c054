#pragma once
// Kernels booted on a fresh temporary data directory, each test with its own runtime.
//   KernelTest    boots on demand (boot()), for tests that vary the configuration or reboot.
//   BootedKernel  boots one kernel at set-up, on the temporary directory itself, configured by configure().
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"

namespace halvenor::testing {

// A memory-only configuration with its data directory at dir/home.
inline KernelConfig test_config(const fs::path& dir, std::uint64_t workers = 2) {
    auto cfg = KernelConfig::make(dir / "home");
    cfg.scheduler_workers = workers;
    cfg.memory_only = true;
    return cfg;
}

class KernelTest : public ::testing::Test {
  protected:
    std::shared_ptr<kernel::Kernel> boot(KernelConfig cfg) {
        auto k = rt_.block_on(kernel::Kernel::open(std::move(cfg)));
        EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().text());
        return k ? *k : nullptr;
    }
    std::shared_ptr<kernel::Kernel> boot(std::uint64_t workers = 2) { return boot(test_config(dir_.path(), workers)); }

    // Declared first so that it is destroyed last: the runtime's threads stop before the kernel goes.
    TempDir dir_;
    platform::Runtime rt_{4};
};

class BootedKernel : public KernelTest {
  protected:
    virtual void configure(KernelConfig&) {}

    void SetUp() override {
        auto cfg = KernelConfig::make(dir_.path());
        cfg.scheduler_workers = 1;
        cfg.memory_only = true;
        configure(cfg);
        auto k = rt_.block_on(kernel::Kernel::open(cfg));
        ASSERT_TRUE(k.has_value()) << k.error().text();
        kernel_ = *k;
    }
    void TearDown() override {
        rt_.stop();
        kernel_.reset();
    }

    std::shared_ptr<kernel::Kernel> kernel_;
};

}  // namespace halvenor::testing
