#pragma once
// Finding the host programs the adapters drive. Searches only look at the file system and the
// environment; they never run anything and keep nothing between calls, so a program installed
// while the system runs is found at the next call. A found path is returned as it was formed.
// "Found" means an executable regular file, links followed.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/registry.h"
#include "core/records.h"

namespace halvenor::adapters {

inline constexpr const char* kBrowserNames[] = {
    "google-chrome",  "google-chrome-stable",  "chromium", "chromium-browser",
    "microsoft-edge", "microsoft-edge-stable", "msedge",   "chrome"};

// Where a search looks besides the registry: the PATH value and the host's install places.
struct HostPlaces {
    std::optional<std::string> path_env;               // PATH; nothing when unset
    std::vector<std::filesystem::path> browser_paths;  // well-known browser locations
    std::vector<std::filesystem::path> blender_paths;  // well-known Blender locations
    std::filesystem::path blender_opt_dir;             // each "blender*" entry below it holds "blender"

    // This host: $PATH and Debian's places.
    static HostPlaces system();
};

bool is_program_file(const std::filesystem::path& p);
std::optional<std::filesystem::path> find_in_dir(const std::filesystem::path& dir,
                                                 const std::vector<std::string>& names);
std::optional<std::filesystem::path> find_binary(const std::vector<std::string>& names,
                                                 const std::optional<std::filesystem::path>& explicit_path,
                                                 const std::vector<std::filesystem::path>& dirs,
                                                 const std::vector<std::filesystem::path>& candidates,
                                                 const HostPlaces& places);
std::vector<std::filesystem::path> search_dirs(const AdapterRegistry& registry);
std::vector<std::filesystem::path> blender_candidates(const HostPlaces& places);

std::optional<std::filesystem::path> find_browser(const AdapterRegistry& registry, const HostPlaces& places);
std::optional<std::filesystem::path> find_blender(const AdapterRegistry& registry, const HostPlaces& places);
std::optional<std::filesystem::path> find_custom_binary(const AdapterRegistry& registry, const CustomAdapterConfig& c,
                                                        const HostPlaces& places);

// The discovery report: the browser, Blender, then each custom adapter in registry order. The
// enable flags play no part here; they only stop runs.
std::vector<AdapterInfo> discover(const AdapterRegistry& registry, const HostPlaces& places);

}  // namespace halvenor::adapters
