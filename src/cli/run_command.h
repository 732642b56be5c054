#pragma once
// The run handler: a WebAssembly module (--wasm, else --wat) or a native command (after --) in
// the --session session; prints what the run captured.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "cli/command_line.h"
#include "core/error.h"

namespace halvenor::kernel {
class Kernel;
}

namespace halvenor::cli {

// A native command that ends with a non-zero status ends the process with it (1 when its low
// eight bits are 0), after its output has been written.
boost::asio::awaitable<Result<void>> run_command(std::shared_ptr<kernel::Kernel> kernel, std::string session,
                                                 Command::Run run);

}  // namespace halvenor::cli
