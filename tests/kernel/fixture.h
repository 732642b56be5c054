#pragma once
// A booted kernel on a fresh temporary data directory, for tests that drive kernel operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "platform/uuid.h"

namespace halvenor::testing {

class TempDir {
  public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("halvenor-test-" + platform::uuid_v4())) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline kernel::KernelConfig test_config(const std::filesystem::path& dir, std::uint64_t workers = 2) {
    auto cfg = kernel::KernelConfig::make(dir / "home");
    cfg.scheduler_workers = workers;
    cfg.memory_only = true;
    return cfg;
}

class KernelTest : public ::testing::Test {
  protected:
    std::shared_ptr<kernel::Kernel> boot(kernel::KernelConfig cfg) {
        auto k = rt.block_on(kernel::Kernel::open(std::move(cfg)));
        EXPECT_TRUE(k.has_value()) << (k ? "" : k.error().text());
        return k ? *k : nullptr;
    }
    std::shared_ptr<kernel::Kernel> boot(std::uint64_t workers = 2) { return boot(test_config(dir.path(), workers)); }

    // Declared first so that it is destroyed last: the runtime's threads stop before the kernel goes.
    TempDir dir;
    platform::Runtime rt{4};
};

}  // namespace halvenor::testing
