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
// What this host needs on top: --no-sandbox when running as root (Chromium refuses otherwise),
// and no background traffic on a machine that may have no network.
std::vector<std::string> browser_host_flags(bool as_root);
// The host flags go just before the target, which stays last.
std::vector<std::string> browser_dump_dom_argv(const std::filesystem::path& profile_dir, const std::string& target,
                                               bool as_root);
std::vector<std::string> browser_screenshot_argv(const std::filesystem::path& profile_dir, const std::string& target,
                                                 const std::filesystem::path& output, std::uint32_t width,
                                                 std::uint32_t height, bool as_root);
std::vector<std::string> browser_pdf_argv(const std::filesystem::path& profile_dir, const std::string& target,
                                          const std::filesystem::path& output, bool as_root);

std::vector<std::string> blender_render_argv(const std::filesystem::path& scene, const std::filesystem::path& output,
                                             std::optional<std::int32_t> frame);
std::vector<std::string> blender_python_argv(const std::optional<std::filesystem::path>& scene,
                                             const std::filesystem::path& script,
                                             const std::vector<std::string>& extra);

// "*" admits everything; otherwise each argument starting with '-' must name an allowed flag (the
// text before its first '='), and no argument may hold a NUL.
Result<void> check_custom_args(const CustomAdapterConfig& adapter, const std::vector<std::string>& args);

}  // namespace halvenor::adapters
