#include "cli/run_command.h"

#include "cli/dispatch.h"

namespace halvenor::cli {

// The runners are not wired into the command line yet; say so rather than pretend.
boost::asio::awaitable<Result<void>> run_command(const std::filesystem::path&, const Cli&, Command::Run) {
    co_return fail(not_available("run"));
}

}  // namespace halvenor::cli
