#pragma once
// Everything a kernel needs to boot. Limits live here as configuration, not as scattered constants.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvenor {

struct NativePolicy {
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::uint64_t timeout_ms = 5000;
    std::uint64_t max_stdout_bytes = 262144;
    std::uint64_t max_stderr_bytes = 262144;

    static NativePolicy defaults();
};

struct NetworkPolicy {
    std::vector<std::string> allowed_domains{"*"};
    std::vector<std::string> blocked_domains;
    std::uint64_t timeout_ms = 10000;
    std::uint64_t max_body_bytes = 2097152;
    std::uint64_t max_redirects = 5;
};

struct AdapterSettings {
    std::uint64_t timeout_ms = 30000;
    std::uint64_t max_stdout_bytes = 2097152;
    std::uint64_t max_stderr_bytes = 524288;
    std::uint64_t max_import_bytes = 16777216;
    bool browser_enabled = true;
    bool blender_enabled = true;
    bool custom_enabled = true;
};

struct WasmLimits {
    std::uint64_t fuel = 50000000;
    std::uint64_t max_memory_bytes = 16777216;
    std::uint64_t timeout_ms = 5000;
    std::uint64_t max_output_bytes = 262144;
    // How many bytes one run may add to workspace files in all (writes, set_size, allocate).
    std::uint64_t max_file_growth_bytes = 268435456;
};

struct KernelConfig {
    std::filesystem::path data_dir;
    std::string listen = "127.0.0.1:7420";
    NativePolicy native = NativePolicy::defaults();
    NetworkPolicy network;
    std::string default_session = "default";
    AdapterSettings adapters;
    std::uint64_t scheduler_workers = 4;
    WasmLimits wasm;
    bool memory_only = false;
    // The database is locked at boot but opened at the first shared-memory call (commands that
    // may never make one).
    bool open_store_on_first_use = false;

    // A configuration for data_dir with every other field at its default.
    static KernelConfig make(std::filesystem::path data_dir);
};

}  // namespace halvenor
