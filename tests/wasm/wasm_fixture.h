/*
 * Gives each test its own directory tree and runs wasm modules against it. SetUp creates a
 * uniquely named root with a workspace below it, run() passes that workspace, the module bytes and
 * the current limits_ to the fixture's runtime, and TearDown deletes the whole root. Files placed
 * in root_ but beside the workspace are therefore outside the guest's directory but still cleaned
 * up.
 */
#pragma once
// Shared by the WebAssembly tests: a temporary workspace and a runner with default limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/uuid.h"
#include "wasm/runtime.h"

namespace halvenor::wasm::test {

class WasmTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("halvenor-wasm-" + platform::uuid_v4());
        workspace_ = root_ / "workspace";
        std::filesystem::create_directories(workspace_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The span borrows the string's storage, so the string must outlive it.
    static std::span<const std::uint8_t> bytes(const std::string& s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    Result<WasmRunResult> run(const std::string& module, const std::optional<std::string>& func = std::nullopt,
                              std::vector<std::int32_t> func_args = {}, std::vector<std::string> args = {},
                              std::string stdin_bytes = {}, bool read_only = false) {
        return runtime_.run(bytes(module), workspace_, args, stdin_bytes, limits_, func, func_args, read_only);
    }

    void write_file(const std::filesystem::path& p, const std::string& content) {
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before a guest runs.
        std::ofstream(p, std::ios::binary) << content;
    }
    // A file that cannot be opened reads as an empty string.
    std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path root_;
    std::filesystem::path workspace_;
    kernel::WasmLimits limits_;
    WasmRuntime runtime_;
};

}  // namespace halvenor::wasm::test
