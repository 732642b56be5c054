#pragma once
// Tool probing and the host description. None of these fails: a program that cannot be run
// counts as absent, silent or not working, and every host field has its fallback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/report.h"

namespace halvenor::bench {

struct ContainerRuntime {
    std::string program;
    std::vector<std::string> args;
    std::string label;
};

// The first regular file (links followed) named `name`, else `name`.exe, in a directory of the
// search path `path_value` (entries separated by ':'); none when no directory has one.
std::optional<std::string> which_in(std::string_view name, std::string_view path_value);
// The same over the PATH variable; none when PATH is absent.
std::optional<std::string> which(std::string_view name);

// The first line of captured output, decoded as UTF-8 (invalid text counts as empty), a carriage
// return before its line feed dropped, white space trimmed.
std::string first_line(std::string_view bytes);

// "N/A" when not found; else the first line of `--version` (standard output, else standard
// error), else the path found.
std::string tool_version(std::string_view name);
bool runtime_info_ok(const std::string& program, const std::vector<std::string>& args);
std::optional<ContainerRuntime> container_runtime();

// What the probe reads from the environment, taken apart so that its fallbacks can be tested.
struct HostEnv {
    std::optional<std::string> hostname_var;      // HOSTNAME
    std::optional<std::string> computername_var;  // COMPUTERNAME
    std::optional<std::string> system_hostname;   // gethostname(2)
    std::optional<std::string> etc_hostname;      // contents of /etc/hostname
};
std::string pick_hostname(const HostEnv& env);

HostInfo probe_host();

// The process's current resident set in bytes (VmRSS of /proc/self/status); 0 when unreadable.
std::uint64_t current_rss_bytes();
// Raises `peak` to `value` when larger; the counter never decreases.
void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value);
// The sampler thread's body: every 5 ms, until `stop` is set, raises `peak` to the current RSS.
void sample_peak_memory(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<std::uint64_t>> peak);

}  // namespace halvenor::bench
