/*
 * Prepares the surroundings of the demo and the benchmark, namely their directories, the demo's
 * kernel and the program's own path, then awaits the actual work and passes on its output or
 * error.
 */
#include "cli/demo_bench.h"

#include <iostream>

#include "bench/bench.h"
#include "cli/process.h"
#include "demo/demo.h"
#include "kernel/kernel.h"

namespace halvenor::cli {

namespace fs = std::filesystem;

fs::path demo_dir(const fs::path& data_dir) {
    // A trailing separator leaves an empty last component; the one before it counts.
    fs::path last = data_dir.filename();
    // For "/x/.halvenor/" the filename is empty and the parent is "/x/.halvenor", so the result is
    // "/x/.halvenor/demo".
    if (last.empty()) last = data_dir.parent_path().filename();
    return last == ".halvenor" ? data_dir / "demo" : data_dir;
}

fs::path bench_dir(const fs::path& data_dir) { return data_dir / "bench"; }

boost::asio::awaitable<Result<void>> demo_command(fs::path data_dir, bool interactive) {
    auto config = KernelConfig::make(demo_dir(data_dir));
    config.memory_only = true;
    config.scheduler_workers = 4;
    auto k = co_await kernel::Kernel::open(std::move(config));
    if (!k) co_return fail(k.error());
    auto result = co_await demo::run(std::move(*k), interactive, std::cout, std::cin);
    // Flushed before the result is checked, so the demo's text is out before an error is returned.
    flush_stdout();
    if (!result) co_return fail(result.error());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> bench_command(fs::path data_dir, bool json, bool quick) {
    std::error_code ec;
    // On Linux this link names the running executable, whatever the program was called as; the
    // benchmark needs it for its cold starts.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) co_return fail(KernelError::io_errno(ec.value()));
    auto report = co_await bench::run(bench_dir(data_dir), program, json, quick);
    if (!report) co_return fail(report.error());
    if (json)
        write_stdout(report->serialize() + "\n");
    else
        write_stdout(report->markdown);
    co_return Result<void>{};
}

}  // namespace halvenor::cli
