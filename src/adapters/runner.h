#pragma once
// The adapter tool runner: for one call of a run tool it finds the host program, makes a run
// directory, stages workspace files into it, builds the command line, runs the program under its
// time-out, imports what it produced, optionally snapshots the workspace, and removes the run
// directory whatever the outcome (an abandoned call included). The capability gate is the
// kernel's (Kernel::adapter_run); this works on the session's Vfs and its own registry copy.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/discovery.h"
#include "adapters/gateway.h"
#include "adapters/registry.h"
#include "adapters/result.h"
#include "core/error.h"
#include "core/json_text.h"

namespace halvenor::vfs {
class Vfs;
}

namespace halvenor::adapters {

inline constexpr const char* kRunTools[] = {"headless_browser_dump_dom", "headless_browser_screenshot",
                                            "headless_browser_pdf",      "headless_blender_render",
                                            "headless_blender_python",   "headless_custom_run"};
bool is_browser_tool(std::string_view tool);
bool is_blender_tool(std::string_view tool);

// Argument readers: a key that is absent or of another JSON type counts as absent; arguments that
// are not an object behave as an object without keys.
std::optional<std::string> arg_string(const Json& args, std::string_view key);
std::optional<std::uint64_t> arg_u64(const Json& args, std::string_view key);
std::vector<std::string> arg_string_list(const Json& args, std::string_view key);
bool arg_true(const Json& args, std::string_view key);
// A signed 64-bit integer, reduced to its low 32 bits.
std::optional<std::int32_t> arg_frame(const Json& args, std::string_view key);

// The URL a browser tool opens: an http(s) `url` as given; a file: `url` naming a workspace file,
// or the staged `html_path`, as that file's URL at the gateway's run origin.
Result<std::string> browser_target(vfs::Vfs& vfs, const std::filesystem::path& run_dir, const Json& args,
                                   const BrowserGateway& gateway);
// The id of a snapshot named "adapter-run", or nothing when not asked for.
Result<std::optional<std::string>> snapshot_after_run(vfs::Vfs& vfs, bool snapshot);

boost::asio::awaitable<Result<AdapterRunResult>> run_tool(std::string tool, vfs::Vfs& vfs, AdapterRegistry registry,
                                                          Json args, bool snapshot, BrowserNetwork network = {},
                                                          HostPlaces places = HostPlaces::system());

// The entries of the seven adapter tools for the tool catalogue; fixed data.
Json tool_definitions();

}  // namespace halvenor::adapters
