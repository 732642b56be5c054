/*
 * Builds argument lists for headless browser and Blender runs, and decides whether a custom
 * adapter's arguments may be passed on. The three browser modes go through one helper that joins
 * the common flags, the flags of the mode, the flags for this host and the target, so a flag added
 * to either shared list reaches all of them. The Blender builders depend on argument order, since
 * Blender acts on its command line from left to right. Nothing here touches the file system: paths
 * are handled as text.
 */
#include "adapters/commands.h"

#include "platform/utf8.h"

namespace halvenor::adapters {

namespace fs = std::filesystem;

namespace {

std::string text(const fs::path& p) { return platform::utf8_lossy(p.native()); }

// For a DOM dump the result is the common flags, "--dump-dom", the host flags, then the target.
std::vector<std::string> browser_argv(const fs::path& profile, std::vector<std::string> tail, const std::string& target,
                                      const BrowserHost& host) {
    auto argv = browser_common_flags(profile);
    argv.insert(argv.end(), tail.begin(), tail.end());
    for (auto& f : browser_host_flags(host)) argv.push_back(std::move(f));
    argv.push_back(target);
    return argv;
}

}  // namespace

std::vector<std::string> browser_common_flags(const fs::path& profile_dir) {
    return {"--headless=new",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--no-first-run",
            "--no-default-browser-check",
            "--user-data-dir=" + text(profile_dir),
            "--virtual-time-budget=3000"};
}

std::vector<std::string> browser_host_flags(const BrowserHost& host) {
    std::vector<std::string> f;
    if (host.as_root) f.emplace_back("--no-sandbox");
    f.insert(f.end(), {"--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--proxy-server=http://127.0.0.1:" + std::to_string(host.proxy_port),
                       "--proxy-bypass-list=<-loopback>", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                       "--force-webrtc-ip-handling-policy=disable_non_proxied_udp", "--disable-quic"});
    return f;
}

std::vector<std::string> browser_dump_dom_argv(const fs::path& profile_dir, const std::string& target,
                                               const BrowserHost& host) {
    return browser_argv(profile_dir, {"--dump-dom"}, target, host);
}

std::vector<std::string> browser_screenshot_argv(const fs::path& profile_dir, const std::string& target,
                                                 const fs::path& output, std::uint32_t width, std::uint32_t height,
                                                 const BrowserHost& host) {
    return browser_argv(
        profile_dir,
        {"--window-size=" + std::to_string(width) + "," + std::to_string(height), "--screenshot=" + text(output)},
        target, host);
}

std::vector<std::string> browser_pdf_argv(const fs::path& profile_dir, const std::string& target,
                                          const fs::path& output, const BrowserHost& host) {
    return browser_argv(profile_dir, {"--print-to-pdf=" + text(output), "--no-pdf-header-footer"}, target, host);
}

std::vector<std::string> blender_render_argv(const fs::path& scene, const fs::path& output,
                                             std::optional<std::int32_t> frame) {
    // "-o" stands before "-f" because "-f" renders at once, with the output path known by then.
    // With no frame given, frame 1 is rendered.
    return {"-b", text(scene), "-o", text(output), "-f", frame ? std::to_string(*frame) : std::string("1")};
}

std::vector<std::string> blender_python_argv(const std::optional<fs::path>& scene, const fs::path& script,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"-b"};
    // The scene precedes the script so that it is loaded when the script runs.
    if (scene) argv.push_back(text(*scene));
    // Blender exits 0 after a script that raised unless told otherwise; it reads this before the script.
    argv.insert(argv.end(), {"--python-exit-code", "1"});
    argv.push_back("--python");
    argv.push_back(text(script));
    // Blender stops parsing at "--" and leaves the rest for the script to read from sys.argv, so
    // an extra such as "-b" is not taken as a Blender option.
    if (!extra.empty()) {
        argv.push_back("--");
        argv.insert(argv.end(), extra.begin(), extra.end());
    }
    return argv;
}

namespace {

// A plain argument, or a flag's value after '=', that names a host path: absolute, or climbing
// with a ".." component. The run directory is the program's whole world.
bool names_host_path(std::string_view value) {
    if (value.starts_with('/')) return true;
    std::size_t start = 0;
    // Whole components are compared: "a/../b" splits into "a", ".." and "b" and is caught, while
    // "a..b" and "..." pass.
    while (start <= value.size()) {
        std::size_t end = value.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = value.size();
        if (value.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

Result<void> check_custom_args(const CustomAdapterConfig& adapter, const std::vector<std::string>& args) {
    bool any_flag = false;
    for (const auto& f : adapter.allowed_flags) any_flag = any_flag || f == "*";
    for (const auto& a : args) {
        const bool is_flag = !a.empty() && a.front() == '-';
        const auto eq = a.find('=');
        if (is_flag && !any_flag) {
            // For "--out=/tmp/x" the flag is "--out" and the value "/tmp/x", which is refused
            // below even when "--out" is allowed. Without '=' the whole argument is the flag and
            // its value is empty.
            const std::string flag = a.substr(0, eq);
            bool allowed = false;
            for (const auto& f : adapter.allowed_flags) allowed = allowed || f == flag;
            if (!allowed)
                return fail(KernelError::policy_violation("flag '" + flag + "' is not allowed for custom adapter '" +
                                                          adapter.name + "'"));
        }
        if (a.find('\0') != std::string::npos) return fail(KernelError::invalid_argument("argument contains NUL"));
        const std::string_view value =
            !is_flag ? std::string_view(a) : eq == std::string::npos ? std::string_view() : std::string_view(a).substr(eq + 1);
        if (names_host_path(value)) return fail(KernelError::path_escape(a));
    }
    return {};
}

}  // namespace halvenor::adapters
