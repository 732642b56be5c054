#include "cli/run_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "cli/dispatch.h"
#include "cli/process.h"
#include "kernel/kernel.h"
#include "native/result.h"
#include "platform/offload.h"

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

boost::asio::awaitable<Result<void>> run_command(const std::filesystem::path& data_dir, const Cli& cli,
                                                 Command::Run command) {
    // The kernel opens first, also when there turns out to be nothing to run.
    auto kernel = co_await open_kernel(data_dir, cli.session, cli.memory_only);
    if (!kernel) co_return fail(kernel.error());
    auto& k = **kernel;

    // --wasm wins over --wat, and either over a command after "--".
    const std::optional<std::filesystem::path> module_path = command.wasm ? command.wasm : command.wat;
    if (module_path) {
        auto module = read_whole(*module_path);
        if (!module) co_return fail(module.error());
        // The run is bounded by its fuel and deadline; still, it never holds a runtime thread.
        auto result = co_await platform::offload([&]() {
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(module->data()),
                                                      module->size());
            return k.wasm_run(cli.session, bytes, {}, "", command.func, {}, command.fuel, command.timeout_ms);
        });
        if (!result) co_return fail(result.error());
        write_stdout(result->stdout_text);
        write_stderr(result->stderr_text);
        if (result->result) write_stdout(*result->result + "\n");
        co_return Result<void>{};
    }
    if (command.cmd.empty())
        co_return fail(KernelError::invalid_argument("run requires --wasm/--wat or a command after --"));

    std::string program = command.cmd.front();
    std::vector<std::string> args(command.cmd.begin() + 1, command.cmd.end());
    auto result = co_await k.native_run(cli.session, std::move(program), std::move(args), command.timeout_ms);
    if (!result) co_return fail(result.error());
    write_stdout(result->stdout_text);
    write_stderr(result->stderr_text);
    if (result->status != 0) exit_now(child_exit_status(result->status));
    co_return Result<void>{};
}

}  // namespace halvenor::cli
