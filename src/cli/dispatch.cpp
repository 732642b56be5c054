#include "cli/dispatch.h"

#include <malloc.h>

#include <cstdlib>
#include <system_error>
#include <type_traits>

#include "cli/adapters_command.h"
#include "cli/command_line.h"
#include "cli/demo_bench.h"
#include "cli/handlers.h"
#include "cli/run_command.h"
#include "cli/process.h"
#include "platform/runtime.h"
#include "platform/utf8.h"
#include "kernel/kernel.h"
#include "mcp/mcp.h"
#include "server/server.h"

namespace halvenor::cli {

namespace {

// A one-shot workspace command has its results in the file system (synced where it says so) once
// it returns, and nothing left to do: the process ends at once rather than freeing what it held
// (the metadata of every workspace file, the manifests it read), which can take longer than a
// small command itself.
[[noreturn]] void end_one_shot() { exit_now(0); }

std::filesystem::path current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace

std::filesystem::path data_dir(const std::optional<std::filesystem::path>& home, const char* env_home) {
    if (home) return *home;
    if (env_home && platform::is_valid_utf8(env_home)) {
        if (*env_home == '\0') return current_dir();
        return std::filesystem::path(env_home);
    }
    return current_dir() / ".halvenor";
}

boost::asio::awaitable<Result<std::shared_ptr<kernel::Kernel>>> open_kernel(const std::filesystem::path& data_dir,
                                                                            const std::string& session,
                                                                            bool memory_only, bool one_shot) {
    auto config = KernelConfig::make(data_dir);
    config.memory_only = memory_only;
    config.open_store_on_first_use = one_shot;
    config.default_session = session;
    auto k = co_await kernel::Kernel::open(std::move(config));
    if (!k) co_return fail(k.error());
    std::shared_ptr<kernel::Kernel> handle = std::move(*k);
    if (auto s = handle->session_get_or_create(session); !s) co_return fail(s.error());
    co_return handle;
}

boost::asio::awaitable<Result<void>> run(platform::Runtime& runtime) {
    Cli cli = Cli::parse();
    const auto dir = data_dir(cli.home, std::getenv("HALVENOR_HOME"));

    auto& command = cli.command.value;
    const bool one_shot = std::holds_alternative<Command::Vfs>(command) ||
                          std::holds_alternative<Command::Snapshot>(command) ||
                          std::holds_alternative<Command::Run>(command) ||
                          std::holds_alternative<Command::Adapters>(command);
    if (!one_shot) {
        try {
            runtime.start_threads();
        } catch (const std::exception& e) {
            runtime_failed(e.what());
        }
    } else {
        // A one-shot command's threads allocate side by side (a scan, the stat cache's load, a
        // manifest's read), and with few arenas they queue on one another's locks; the process
        // ends with the command, so the memory bound that a long session keeps (see main) does
        // not apply.
        ::mallopt(M_ARENA_MAX, 8);
    }
    if (std::holds_alternative<Command::Mcp>(command)) {
        auto kernel = co_await open_kernel(dir, cli.session, cli.memory_only);
        if (!kernel) co_return fail(kernel.error());
        co_return co_await mcp::serve_stdio(**kernel);
    }
    if (auto* serve = std::get_if<Command::Serve>(&command)) {
        auto kernel = co_await open_kernel(dir, cli.session, cli.memory_only);
        if (!kernel) co_return fail(kernel.error());
        co_return co_await server::serve_http(std::move(*kernel), std::move(serve->bind));
    }
    if (auto* vfs = std::get_if<Command::Vfs>(&command)) {
        auto kernel = co_await open_kernel(dir, cli.session, cli.memory_only, true);
        if (!kernel) co_return fail(kernel.error());
        auto done = vfs_command(*kernel, cli.session, std::move(vfs->command));
        if (done) end_one_shot();
        co_return done;
    }
    if (auto* snapshot = std::get_if<Command::Snapshot>(&command)) {
        auto kernel = co_await open_kernel(dir, cli.session, cli.memory_only, true);
        if (!kernel) co_return fail(kernel.error());
        auto done = snapshot_command(*kernel, cli.session, std::move(snapshot->command));
        if (done) end_one_shot();
        co_return done;
    }
    if (auto* run = std::get_if<Command::Run>(&command)) {
        // The kernel opens first, also when there turns out to be nothing to run.
        auto kernel = co_await open_kernel(dir, cli.session, cli.memory_only, true);
        if (!kernel) co_return fail(kernel.error());
        co_return co_await run_command(std::move(*kernel), cli.session, std::move(*run));
    }
    if (auto* demo = std::get_if<Command::Demo>(&command)) co_return co_await demo_command(dir, demo->interactive);
    if (auto* adapters = std::get_if<Command::Adapters>(&command)) {
        auto kernel = co_await open_kernel(dir, cli.session, cli.memory_only, true);
        if (!kernel) co_return fail(kernel.error());
        co_return co_await adapters_command(std::move(*kernel), cli.session, std::move(adapters->command));
    }
    const auto& bench = std::get<Command::Bench>(command);
    co_return co_await bench_command(dir, bench.json, bench.quick);
}

}  // namespace halvenor::cli
