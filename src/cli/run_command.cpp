#include "cli/run_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/process.h"
#include "kernel/kernel.h"
#include "native/result.h"
#include "platform/offload.h"
#include "wasm/runtime.h"

namespace halvenor::cli {

namespace {

Result<std::string> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(KernelError::io_errno(errno));
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return fail(KernelError::io_errno(e));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

boost::asio::awaitable<Result<void>> run_command(std::shared_ptr<kernel::Kernel> kernel, std::string session,
                                                 Command::Run run) {
    std::optional<std::filesystem::path> module_path = run.wasm ? run.wasm : run.wat;
    if (module_path) {
        auto module = read_whole(*module_path);
        if (!module) co_return fail(module.error());
        // The run is bounded by its fuel and deadline; it still never holds a runtime thread.
        auto result = co_await platform::offload([&]() {
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(module->data()),
                                                      module->size());
            return kernel->wasm_run(session, bytes, {}, "", run.func, {}, run.fuel, run.timeout_ms,
                                    module_path->string());
        });
        if (!result) {
            // A failed run too leaves its module's compile behind; the way out on failure ends
            // the process at once, which would abandon it.
            kernel->wasm().wait_for_compiles();
            co_return fail(result.error());
        }
        write_stdout(result->stdout_text);
        write_stderr(result->stderr_text);
        if (result->result) write_stdout(*result->result + "\n");
        flush_stdout();  // before the process waits at exit for the module's compile
        co_return Result<void>{};
    }
    if (run.cmd.empty())
        co_return fail(KernelError::invalid_argument("run requires --wasm/--wat or a command after --"));

    std::string program = run.cmd.front();
    std::vector<std::string> args(run.cmd.begin() + 1, run.cmd.end());
    auto result = co_await kernel->native_run(session, std::move(program), std::move(args), run.timeout_ms);
    if (!result) co_return fail(result.error());
    write_stdout(result->stdout_text);
    write_stderr(result->stderr_text);
    if (result->status != 0) exit_now(child_exit_status(result->status));
    co_return Result<void>{};
}

}  // namespace halvenor::cli
