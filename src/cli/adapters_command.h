#pragma once
// The `adapters` arm: `list` prints the discovery report, `run` assembles the tool's arguments
// from --json and the options and prints the run's result. The whole output is built in memory
// and written in one piece; a failure is returned with nothing printed.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "cli/command_line.h"
#include "core/error.h"
#include "core/json_text.h"

namespace halvenor::kernel {
class Kernel;
}

namespace halvenor::cli {

// --json (or an empty object); an object then gets the given options, each replacing a key of
// the same name. Any other JSON value is passed on unchanged.
Result<Json> adapter_run_arguments(const AdaptersCommand::Run& run);

boost::asio::awaitable<Result<void>> adapters_command(std::shared_ptr<kernel::Kernel> kernel, std::string session,
                                                      AdaptersCommand command);

}  // namespace halvenor::cli
