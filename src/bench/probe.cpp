// Host facts come from uname(2), /proc/cpuinfo, sysconf and gethostname; process memory from
// VmRSS in /proc/self/status.
#include "bench/probe.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/child.h"
#include "platform/utf8.h"

namespace halvenor::bench {

namespace {

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trim(std::string_view text) { return std::string(platform::trim_white_space(text)); }

// A value that is not valid UTF-8 counts as unset, while an empty one is returned as an empty
// string.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !platform::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> read_text_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Takes the first "model name" line with a non-empty value, since the file repeats the line for
// each processor. Systems whose cpuinfo has no such line get "unknown".
std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string model = trim(line.substr(colon + 1));
        if (!model.empty()) return model;
    }
    return "unknown";
}

// Three outcomes: a working runtime gives its version line, or its label if that line is empty; a
// client that is on PATH but fails `info` gives the "daemon unavailable" text; with neither client
// the field is "N/A".
std::string docker_field() {
    if (auto rt = container_runtime()) {
        ChildSpec spec{rt->program, rt->args, {}, {}, true, false};
        spec.args.push_back("--version");
        auto out = run_child(spec);
        std::string line = out ? first_line(out->out) : "";
        return line.empty() ? rt->label : line;
    }
    return which("docker") || which("podman") ? "installed but daemon unavailable" : "N/A";
}

}  // namespace

std::optional<std::string> which_in(std::string_view name, std::string_view path_value) {
    std::size_t start = 0;
    // `<=` lets an empty last entry be seen. For "/a:" the second round starts at 3, equal to the
    // size, and yields "", which stands for the current directory; an empty search path likewise
    // means one look in ".".
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(':', start);
        if (end == std::string_view::npos) end = path_value.size();
        std::string dir(path_value.substr(start, end - start));
        if (dir.empty()) dir = ".";
        const std::string plain = dir + "/" + std::string(name);
        if (is_regular_file(plain)) return plain;
        const std::string exe = plain + ".exe";
        if (is_regular_file(exe)) return exe;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> which(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return which_in(name, path);
}

std::string first_line(std::string_view bytes) {
    if (!platform::is_valid_utf8(bytes)) return "";
    std::string_view line = bytes.substr(0, bytes.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return trim(line);
}

// The exit code is not consulted: whatever the tool printed is used. Standard error is read only
// when standard output is completely empty.
std::string tool_version(std::string_view name) {
    auto path = which(name);
    if (!path) return "N/A";
    auto out = run_child({*path, {"--version"}, {}, {}, true, true});
    std::string line;
    if (out) line = first_line(out->out.empty() ? out->err : out->out);
    return line.empty() ? *path : line;
}

// Only the exit code of `info` decides, and its output is discarded. A program that cannot be
// started, or is ended by a signal, gives false.
bool runtime_info_ok(const std::string& program, const std::vector<std::string>& args) {
    ChildSpec spec = plain_child(program, args);
    spec.args.push_back("info");
    auto out = run_child(spec);
    return out && out->status == 0;
}

// Tries docker directly, docker through sudo, then podman in the same two ways, and returns the
// first that works. Callers append their subcommand to `args`: the sudo form runs as `sudo -n
// docker info`.
std::optional<ContainerRuntime> container_runtime() {
    for (const std::string name : {"docker", "podman"}) {
        if (!which(name)) continue;
        if (runtime_info_ok(name, {})) return ContainerRuntime{name, {}, name};
        // With -n sudo fails instead of asking for a password, which matters because run_child
        // waits without a time limit.
        if (which("sudo") && runtime_info_ok("sudo", {"-n", name}))
            return ContainerRuntime{"sudo", {"-n", name}, "sudo " + name};
    }
    return std::nullopt;
}

// The first source present wins. The two variables are taken as they are, even when empty, whereas
// an empty system name falls through to the file.
std::string pick_hostname(const HostEnv& e) {
    if (e.hostname_var) return *e.hostname_var;
    if (e.computername_var) return *e.computername_var;
    if (e.system_hostname && !e.system_hostname->empty()) return *e.system_hostname;
    if (e.etc_hostname) return trim(*e.etc_hostname);
    return "unknown";
}

HostInfo probe_host() {
    HostInfo h;
    struct utsname u {};
    const bool have_uname = ::uname(&u) == 0;
    h.os = have_uname ? trim(u.sysname) : "linux";
    for (auto& c : h.os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    h.arch = have_uname ? std::string(u.machine) : "unknown";
    h.cpu_model = cpu_model();
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    h.cpu_count = cpus > 0 ? static_cast<std::uint64_t>(cpus) : 1;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for an unknown value, which must not reach the unsigned product. 4,194,304
    // pages of 4,096 bytes make 16,384 MiB.
    if (pages > 0 && page_size > 0)
        h.memory_mib = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / (1024 * 1024);

    HostEnv he;
    he.hostname_var = env("HOSTNAME");
    he.computername_var = env("COMPUTERNAME");
    char name[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if a long name is cut
    // off.
    if (::gethostname(name, sizeof name - 1) == 0 && platform::is_valid_utf8(name)) he.system_hostname = name;
    he.etc_hostname = read_text_file("/etc/hostname");
    h.hostname = pick_hostname(he);

    h.kernel = have_uname ? std::string(u.sysname) + " " + u.release : "unknown";
    h.docker = docker_field();
    h.git = tool_version("git");
    h.python = which("python3") ? tool_version("python3") : which("python") ? tool_version("python") : "N/A";
    h.chrome = "N/A";
    // The first browser found ends the search, even if it prints no version; tool_version then
    // gives its path.
    for (const char* browser : {"google-chrome", "chromium", "chromium-browser", "msedge", "microsoft-edge"}) {
        if (which(browser)) {
            h.chrome = tool_version(browser);
            break;
        }
    }
    return h;
}

std::uint64_t current_rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) != 0) continue;
        // The kernel states the figure in kB: "VmRSS: 2048 kB" parses as 2048, stops at the unit
        // and gives 2,097,152.
        std::istringstream fields(line.substr(6));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib * 1024;
        return 0;
    }
    return 0;
}

void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
    std::uint64_t seen = peak.load();
    // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored
    // something at least as large. With a peak of 10 and values 20 and 30 raised together, 30
    // remains in either order.
    while (value > seen && !peak.compare_exchange_weak(seen, value)) {
    }
}

// Shared ownership keeps both atomics alive as long as the thread runs. The flag is read only
// between sleeps, so a join may take about one interval, and setting it before the first check
// leaves no sample at all.
void sample_peak_memory(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<std::uint64_t>> peak) {
    while (!stop->load()) {
        raise_peak(*peak, current_rss_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace halvenor::bench
