#pragma once
// The adapters' configuration, loaded once at boot and never changed afterwards: the data
// directory, the custom adapters, extra program directories, pinned program paths and a copy of
// the adapter settings. Loading never fails: an unusable file only means the next candidate is
// tried, and with none the configuration is empty.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace halvenor::adapters {

struct CustomAdapterConfig {
    std::string name;
    std::string binary;
    std::vector<std::string> candidates;
    std::vector<std::string> allowed_flags;
    std::optional<std::uint64_t> timeout_ms;
    friend bool operator==(const CustomAdapterConfig&, const CustomAdapterConfig&) = default;
};

struct AdapterFileConfig {
    std::map<std::string, std::string> overrides;
    std::vector<CustomAdapterConfig> custom;
    std::vector<std::string> extra_paths;
};

// The whole decoder: nothing when the text is not a usable configuration file.
std::optional<AdapterFileConfig> decode_file_config(std::string_view text);

struct AdapterRegistry {
    std::filesystem::path data_dir;
    std::vector<CustomAdapterConfig> custom;  // file order, duplicates kept
    std::vector<std::string> extra_paths;
    std::map<std::string, std::string> overrides;  // "browser", "blender" or a custom adapter's name
    AdapterSettings settings;

    // Candidates: $HALVENOR_ADAPTERS (when set and valid UTF-8), then adapters.json in data_dir.
    static AdapterRegistry load(std::filesystem::path data_dir, AdapterSettings settings);
    std::filesystem::path runs_dir() const { return data_dir / "adapter-runs"; }
};

}  // namespace halvenor::adapters
