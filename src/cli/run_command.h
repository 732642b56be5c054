#pragma once
// The `run` arm: a WebAssembly module or an allow-listed native command in the --session
// session. A native command's non-zero status ends the process with child_exit_status().
#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "cli/command_line.h"
#include "kernel/error.h"

namespace halvenor::cli {

boost::asio::awaitable<Result<void>> run_command(const std::filesystem::path& data_dir, const Cli& cli,
                                                 Command::Run command);

}  // namespace halvenor::cli
