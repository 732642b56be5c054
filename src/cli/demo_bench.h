#pragma once
// The demo and bench arms of the dispatcher. The demo gets a memory-only kernel of its own; the
// benchmark boots its own kernels and only gets a directory and the program's path.
#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "core/error.h"

namespace halvenor::cli {

// data_dir/"demo" when data_dir's last component is exactly ".halvenor", else data_dir itself.
std::filesystem::path demo_dir(const std::filesystem::path& data_dir);
// Always data_dir/"bench".
std::filesystem::path bench_dir(const std::filesystem::path& data_dir);

boost::asio::awaitable<Result<void>> demo_command(std::filesystem::path data_dir, bool interactive);
// Prints the report: pretty JSON and a line feed with `json`, else its Markdown text unchanged.
boost::asio::awaitable<Result<void>> bench_command(std::filesystem::path data_dir, bool json, bool quick);

}  // namespace halvenor::cli
