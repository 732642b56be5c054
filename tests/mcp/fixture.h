#pragma once
// A kernel booted in a fresh temporary data directory, with its own runtime.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kernel/kernel.h"
#include "mcp/mcp.h"
#include "platform/runtime.h"
#include "platform/uuid.h"

namespace halvenor::testing {

class KernelTest : public ::testing::Test {
  protected:
    virtual void configure(kernel::KernelConfig&) {}

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("halvenor-test-" + platform::uuid_v4());
        auto cfg = kernel::KernelConfig::make(dir_);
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
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::optional<Json> handle(Json message) { return rt_.block_on(mcp::handle_message(*kernel_, std::move(message))); }
    // The reply to one JSON text, compact, or "" when there is none.
    std::string reply(const std::string& text) {
        auto r = rt_.block_on(mcp::handle_line(*kernel_, text));
        return r ? *r : std::string();
    }
    Result<Json> tool(const std::string& name, Json args) {
        return rt_.block_on(mcp::call_tool(*kernel_, name, std::move(args)));
    }

    platform::Runtime rt_{2};
    std::filesystem::path dir_;
    std::shared_ptr<kernel::Kernel> kernel_;
};

}  // namespace halvenor::testing
