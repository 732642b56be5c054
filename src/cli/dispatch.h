#pragma once
// The dispatcher: reads the command line, settles the data directory once, opens the kernel for
// the subcommands that need one and runs the chosen arm. Kept free of Asio's heavy headers.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace halvenor::kernel {
class Kernel;
}
namespace halvenor::platform {
class Runtime;
}

namespace halvenor::cli {

// Runs the command. The one-shot commands (vfs, snapshot, run, adapters) run on the calling
// thread alone; the others first start the runtime's threads, and a runtime whose threads cannot
// start ends the process with status 101 before the command begins.
boost::asio::awaitable<Result<void>> run(platform::Runtime& runtime);

// --home, else HALVENOR_HOME when set and valid UTF-8 (set but empty: the current directory),
// else ".halvenor" in the current directory ("." when that cannot be found).
std::filesystem::path data_dir(const std::optional<std::filesystem::path>& home, const char* env_home);

// Boots a kernel over data_dir and makes sure the session exists with every capability. A
// one-shot command's kernel opens the shared-memory database only if the command uses it.
boost::asio::awaitable<Result<std::shared_ptr<kernel::Kernel>>> open_kernel(const std::filesystem::path& data_dir,
                                                                            const std::string& session,
                                                                            bool memory_only, bool one_shot = false);

}  // namespace halvenor::cli
