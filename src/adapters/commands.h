#pragma once
// The command lines of the host programs, and the allow-list check of custom adapters' arguments.
// Each list element becomes exactly one argument; nothing is quoted. The program itself is never
// part of the list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/registry.h"
#include "core/error.h"

namespace halvenor::adapters {

// Pages may be written by the agent, so they never get --allow-file-access-from-files: with it a
// page's script could read any file of the host and return it in the DOM.
std::vector<std::string> browser_common_flags(const std::filesystem::path& profile_dir);
// What this host needs on top, just before the target: --no-sandbox when running as root
// (Chromium refuses otherwise); no background traffic; and the run's gateway as the only way out:
// every request through it (loopback included), no name resolved by the browser itself, no UDP
// that bypasses it.
struct BrowserHost {
    bool as_root = false;
    std::uint16_t proxy_port = 0;
};
std::vector<std::string> browser_host_flags(const BrowserHost& host);
std::vector<std::string> browser_dump_dom_argv(const std::filesystem::path& profile_dir, const std::string& target,
                                               const BrowserHost& host);
std::vector<std::string> browser_screenshot_argv(const std::filesystem::path& profile_dir, const std::string& target,
                                                 const std::filesystem::path& output, std::uint32_t width,
                                                 std::uint32_t height, const BrowserHost& host);
std::vector<std::string> browser_pdf_argv(const std::filesystem::path& profile_dir, const std::string& target,
                                          const std::filesystem::path& output, const BrowserHost& host);

std::vector<std::string> blender_render_argv(const std::filesystem::path& scene, const std::filesystem::path& output,
                                             std::optional<std::int32_t> frame);
std::vector<std::string> blender_python_argv(const std::optional<std::filesystem::path>& scene,
                                             const std::filesystem::path& script,
                                             const std::vector<std::string>& extra);

// Each argument starting with '-' must name an allowed flag (the text before its first '='; "*"
// admits every flag). Whatever the flags, no argument may hold a NUL, and no plain argument or
// flag value may be an absolute path or hold a ".." component.
Result<void> check_custom_args(const CustomAdapterConfig& adapter, const std::vector<std::string>& args);

}  // namespace halvenor::adapters
