// Program entry. The runtime is built before the command line is read, without threads: a one-shot
// command runs on this thread alone, and the others start the runtime's threads before they begin
// (cli/dispatch.h). Every way out other than the return from async_main ends the process at once
// (see cli/process.h). On the normal way out the runtime is stopped and its threads joined before
// pending tasks, and with them the last handles on the kernel, are dropped.
//
// Large blocks are always mapped on their own and given back when freed: with glibc's sliding
// threshold, a long session that once handled a 10 MB message would keep such blocks in its heap
// and grow with every content it saw. Arenas are few for the same reason.
//
// SIGPIPE is ignored, so that output to a closed pipe or socket fails as a write (an Io error,
// status 1) instead of killing the process. Children start with every signal at its default.
#include <malloc.h>

#include <boost/asio/awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

#include "cli/dispatch.h"
#include "cli/process.h"
#include "platform/exit_signals.h"
#include "platform/runtime.h"

namespace {

boost::asio::awaitable<void> async_main(halvenor::platform::Runtime& runtime) {
    auto result = co_await halvenor::cli::run(runtime);
    if (!result) {
        halvenor::cli::write_stderr("halvenor: " + result.error().text() + "\n");
        halvenor::cli::exit_now(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    ::mallopt(M_ARENA_MAX, 4);
    halvenor::platform::end_children_on_exit_signals();
    halvenor::cli::set_process_args(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<halvenor::platform::Runtime> runtime;
    try {
        runtime.emplace(halvenor::platform::Runtime::OnDemand{});
    } catch (const std::exception& e) {
        halvenor::cli::runtime_failed(e.what());
    }
    runtime->block_on(async_main(*runtime));
    runtime->stop();
    runtime.reset();
    halvenor::platform::yield_to_exit_signal();
    halvenor::cli::flush_stdout();
    return 0;
}
