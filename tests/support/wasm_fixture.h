/*
 * Runs a module held in a string against a temporary workspace directory, which set-up creates
 * before each test. Tests may change limits_ before calling run().
 */
#pragma once
// Shared by the WebAssembly tests: a temporary workspace and a runner with default limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "wasm/runtime.h"

namespace halvenor::wasm::test {

using halvenor::testing::read_file;
using halvenor::testing::write_file;

class WasmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        workspace_ = root_.path() / "workspace";
        std::filesystem::create_directories(workspace_);
    }

    // The span borrows the string's memory, so the string must outlive it; in run() the module
    // reference lasts for the whole call.
    static std::span<const std::uint8_t> bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    Result<WasmRunResult> run(const std::string& module, const std::optional<std::string>& func = std::nullopt,
                              std::vector<std::int32_t> func_args = {}, std::vector<std::string> args = {},
                              std::string stdin_bytes = {}, bool read_only = false) {
        return runtime_.run(bytes(module), workspace_, args, stdin_bytes, limits_, func, func_args, read_only);
    }

    // Declared first and so destroyed last: the directory is removed after the runtime is gone.
    halvenor::testing::TempDir root_;
    std::filesystem::path workspace_;
    WasmLimits limits_;
    WasmRuntime runtime_;
};

}  // namespace halvenor::wasm::test
