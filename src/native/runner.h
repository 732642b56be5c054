#pragma once
// The native command runner: policy checks on the program's name, then the one child runner
// (platform/child_runner.h) with the workspace as working directory, an environment rebuilt from
// nothing, the policy's caps and the run's deadline.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "native/result.h"
#include "platform/child_runner.h"

namespace halvenor::native {

// The name used for list matching: the final path component ("/" and "\" both separate; a
// trailing separator is ignored), every trailing ".exe" then every trailing ".EXE" removed,
// ASCII letters lower-cased.
std::string command_name(std::string_view program);

// NUL, the deny list, the allow list, then a path separator in the program: the first that
// fails gives the error.
Result<void> check_program(const std::string& program, const NativePolicy& policy);

using Getenv = platform::Getenv;
// The child's whole environment, in order. Windows-only variables appear only when the host
// has them (valid UTF-8); PATH keeps the host's absolute entries.
std::vector<std::pair<std::string, std::string>> child_environment(const std::filesystem::path& workspace,
                                                                   const Getenv& host_env);

using Captured = platform::Captured;

// Drains one pipe end (which it takes over) to end of file, keeping at most `cap` bytes.
boost::asio::awaitable<Captured> read_stdout_capped(int fd, std::uint64_t cap);
boost::asio::awaitable<Captured> read_stderr_capped(int fd, std::uint64_t cap);

struct RunSpec {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path workspace;
    NativePolicy policy;  // the run's own copy
    std::optional<std::uint64_t> timeout_ms;
};

boost::asio::awaitable<Result<NativeRunResult>> run(RunSpec spec);

}  // namespace halvenor::native
