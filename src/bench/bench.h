#pragma once
// The benchmark suite: bench::run takes every measurement in one fixed order, sets candidates
// against host baselines and returns the finished report, whose markdown member already holds
// its Markdown rendering. Each measurement group boots its own memory-only kernel in its own
// emptied sub-directory of the data directory and releases it when done.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/report.h"
#include "core/error.h"

namespace halvenor::kernel {
class Kernel;
}

namespace halvenor::bench {

struct RunParameters {
    std::uint64_t samples;
    std::uint64_t snapshot_samples;
    std::vector<std::uint64_t> corpus_sizes;
    std::vector<std::uint64_t> density_sessions;
    std::uint64_t browser_samples;
};
RunParameters run_parameters(bool quick);

boost::asio::awaitable<Result<BenchReport>> run(std::filesystem::path data_dir, std::filesystem::path program,
                                                bool json, bool quick);

// ---- candidates ----
// Empties `dir`, then opens a memory-only kernel there with every other setting at its default.
boost::asio::awaitable<Result<std::shared_ptr<kernel::Kernel>>> boot_kernel(std::filesystem::path dir);
// Whole microseconds of a monotonic interval.
std::uint64_t micros_since(std::chrono::steady_clock::time_point start);

// The WebAssembly module every run of the suite calls: export "fib" (i32) -> i32.
extern const std::string_view kFibModule;
inline constexpr const char* kBrowserPage =
    "<html><body><h1>bench</h1><script>document.body.insertAdjacentHTML(\"beforeend\",\"<p>js-ok</p>\")</script>"
    "</body></html>";

Result<void> rewrite_vfs_files(kernel::Kernel& kernel, std::uint64_t count);
Result<Measurement> session_create_warm(kernel::Kernel& kernel, std::uint64_t samples);
Result<Measurement> cold_cli_start(const std::filesystem::path& data_dir, const std::filesystem::path& program,
                                   std::uint64_t samples);
Result<Measurement> vfs_snapshot_rollback(kernel::Kernel& kernel, std::uint64_t n, const std::string& suffix,
                                          std::uint64_t changed, std::uint64_t samples);
boost::asio::awaitable<Result<Measurement>> wasm_fib(std::filesystem::path data_dir, bool warm, std::uint64_t samples);
boost::asio::awaitable<Result<Measurement>> headless_browser(std::string id, std::uint64_t samples,
                                                             std::filesystem::path data_dir);

// ---- host baselines ----
Result<Measurement> native_shell_spawn(std::uint64_t samples);
Result<Measurement> docker_alpine_true(std::uint64_t samples);
Result<void> git(const std::filesystem::path& dir, const std::vector<std::string>& args);
Result<Measurement> native_dir_copy_restore(const std::filesystem::path& data_dir, std::uint64_t n,
                                            const std::string& suffix, std::uint64_t changed, std::uint64_t samples);
Result<Measurement> git_commit_reset(const std::filesystem::path& data_dir, std::uint64_t n, const std::string& suffix,
                                     std::uint64_t changed, std::uint64_t samples);

struct Interpreter {
    std::string program;
    std::vector<std::string> args;
};
// python3, else python, else the "py -3" launcher; none when no interpreter is found.
std::optional<Interpreter> choose_interpreter();
extern const std::string_view kFibScript;
Result<Measurement> native_script_fib(std::uint64_t samples);
Result<Measurement> native_script_startup(std::uint64_t samples);

// ---- density ----
Result<void> density_task(std::shared_ptr<kernel::Kernel> kernel, std::uint64_t index);
boost::asio::awaitable<Result<DensityResult>> density_run(std::filesystem::path data_dir, std::uint64_t sessions);

}  // namespace halvenor::bench
