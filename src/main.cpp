// Program entry. The runtime is built before the command line is read; every way out other than
// the return from async_main ends the process at once (see cli/process.h). On the normal way out
// the runtime is stopped and its threads joined before pending tasks, and with them the last
// handles on the kernel, are dropped.
#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <exception>
#include <optional>

#include "cli/dispatch.h"
#include "cli/process.h"
#include "platform/exit_signals.h"
#include "platform/runtime.h"

namespace {

boost::asio::awaitable<void> async_main() {
    auto result = co_await halvenor::cli::run();
    if (!result) {
        halvenor::cli::write_stderr("halvenor: " + result.error().text() + "\n");
        halvenor::cli::exit_now(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    halvenor::platform::end_children_on_exit_signals();
    halvenor::cli::set_process_args(argc, argv);
    std::optional<halvenor::platform::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "halvenor: fatal error: Failed building the Runtime: %s\n", e.what());
        halvenor::cli::exit_now(101);
    }
    runtime->block_on(async_main());
    runtime->stop();
    runtime.reset();
    halvenor::platform::yield_to_exit_signal();
    halvenor::cli::flush_stdout();
    return 0;
}
