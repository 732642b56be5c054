#pragma once
// The adapter process runner: one host program in its run directory through the one child runner
// (platform/child_runner.h), with the adapter's environment. For the browser tools a completion
// watch may decide the work is done before the program exits; the runner then ends it itself.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "platform/confinement.h"

namespace halvenor::adapters {

struct AdapterCommand {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path run_dir;
    std::uint64_t timeout_ms = 0;  // 0 counts as 1
    std::uint64_t stdout_cap = 0;
    std::uint64_t stderr_cap = 0;
    // The program runs in a network of its own (platform::PrivateNetwork). A browser's one way out
    // is its run's proxy: a listener on this loopback port there, handed to `proxy_listener`
    // (see platform::ChildRun::on_listener). Port 0: no way out at all.
    std::uint16_t proxy_port = 0;
    std::function<void(int listener)> proxy_listener = nullptr;
    // The program makes user namespaces of its own (a browser's sandbox where it is not root),
    // which it maps through /proc/self: /proc is writable for it (platform::Confinement).
    bool own_user_namespaces = false;
};

struct ProcessOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t status = 0;
};

struct DomDump {};  // done once the output so far holds "</html>" in any letter case
struct OutputFiles {
    // done once one path is a regular file of non-zero size equal to the size of the previous tick
    std::vector<std::filesystem::path> paths;
};
using CompletionWatch = std::variant<DomDump, OutputFiles>;

inline constexpr std::uint64_t kWatchTickMs = 50;
inline constexpr std::uint64_t kCompletionGraceMs = 80;
// What an exit error shows: standard error, or when that is empty (Blender reports there only on
// standard output) the last lines of standard output, at most this many bytes.
inline constexpr std::size_t kErrorTailBytes = 4096;
std::string diagnosis(std::string_view stderr_bytes, std::string_view stdout_bytes);

using Getenv = std::function<std::optional<std::string>(const char*)>;
// The child's whole environment, in order.
std::vector<std::pair<std::string, std::string>> adapter_environment(const std::filesystem::path& run_dir,
                                                                     const Getenv& host_env);

// What the program may reach (see platform/confinement.h): the system's trees, its run directory
// for reading and writing, and its own file for running.
platform::Confinement adapter_confinement(const AdapterCommand& command,
                                          const std::vector<std::pair<std::string, std::string>>& env);

// The pure completion checks. `remembered` holds one size per watched path, updated in place.
bool dom_dump_done(std::string_view stdout_so_far);
bool output_files_done(const OutputFiles& watch, std::vector<std::optional<std::uint64_t>>& remembered);

boost::asio::awaitable<Result<ProcessOutput>> run_adapter_process(AdapterCommand command,
                                                                  std::optional<CompletionWatch> watch);
boost::asio::awaitable<Result<ProcessOutput>> execute(AdapterCommand command);

}  // namespace halvenor::adapters
