/*
 * Locates the browser, Blender and custom adapter programs by probing files on disk. Each
 * program's search gathers names, an optional explicit path and fallback places, and hands them to
 * find_binary, which returns the first hit in a fixed order of precedence. The environment is read
 * only when a HostPlaces is built by system(); the searches take that value as a parameter. The
 * discovery report runs the same searches, so with the same registry and places it names the
 * program they would return.
 */
#include "adapters/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/utf8.h"

namespace halvenor::adapters {

namespace fs = std::filesystem;

namespace {

// ASCII letters are folded, so "Tool.EXE" counts. The length test comes first because size() - 4
// would wrap around on a shorter name.
bool ends_with_exe(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".exe";
}

std::string lossy(const fs::path& p) { return platform::utf8_lossy(p.native()); }

}  // namespace

HostPlaces HostPlaces::system() {
    HostPlaces h;
    if (const char* p = std::getenv("PATH")) h.path_env = p;
    h.browser_paths = {"/usr/bin/chromium", "/usr/bin/google-chrome", "/usr/bin/chromium-browser",
                       "/opt/google/chrome/chrome", "/snap/bin/chromium"};
    h.blender_paths = {"/usr/bin/blender", "/snap/bin/blender"};
    h.blender_opt_dir = "/opt";
    return h;
}

bool is_program_file(const fs::path& p) {
    struct stat st {};
    // The regular-file test is needed besides X_OK, since a directory that may be entered passes
    // access() too.
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The order of names is the order of preference: a name is tried plain and then with ".exe" before
// the next name gets its turn.
std::optional<fs::path> find_in_dir(const fs::path& dir, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        fs::path first = dir / name;
        if (is_program_file(first)) return first;
        if (!ends_with_exe(name)) {
            fs::path second = dir / (name + ".exe");
            if (is_program_file(second)) return second;
        }
    }
    return std::nullopt;
}

// Precedence is the explicit path, the registry's directories, PATH, then the candidates. An
// explicit path that is not a program is no error; the search simply goes on.
std::optional<fs::path> find_binary(const std::vector<std::string>& names, const std::optional<fs::path>& explicit_path,
                                    const std::vector<fs::path>& dirs, const std::vector<fs::path>& candidates,
                                    const HostPlaces& places) {
    if (explicit_path && is_program_file(*explicit_path)) return explicit_path;
    for (const auto& d : dirs)
        if (auto hit = find_in_dir(d, names)) return hit;
    if (places.path_env) {
        const std::string& p = *places.path_env;
        std::size_t start = 0;
        // A PATH of ":/usr/bin::bin" splits into "", "/usr/bin", "" and "bin", of which only
        // "/usr/bin" is searched.
        while (start <= p.size()) {
            std::size_t end = p.find(':', start);
            if (end == std::string::npos) end = p.size();
            const std::string dir = p.substr(start, end - start);
            // Relative entries (the empty one is the current directory) would find programs
            // relative to wherever we happen to run; only absolute ones count.
            if (!dir.empty() && dir.front() == '/')
                if (auto hit = find_in_dir(dir, names)) return hit;
            start = end + 1;
        }
    }
    for (const auto& c : candidates) {
        if (is_program_file(c)) return c;
        // A candidate that failed as it stands goes through find_in_dir for the ".exe" form:
        // "/usr/bin/blender" leads to "/usr/bin/blender.exe".
        if (c.has_parent_path() && c.has_filename() && platform::is_valid_utf8(c.filename().native()))
            if (auto hit = find_in_dir(c.parent_path(), {c.filename().string()})) return hit;
    }
    return std::nullopt;
}

std::vector<fs::path> search_dirs(const AdapterRegistry& registry) {
    return {registry.extra_paths.begin(), registry.extra_paths.end()};
}

std::vector<fs::path> blender_candidates(const HostPlaces& places) {
    std::vector<fs::path> out = places.blender_paths;
    std::error_code ec;
    if (!places.blender_opt_dir.empty()) {
        // The error_code overloads keep a missing or unreadable directory from throwing; the loop
        // ends and the entries gathered so far stand. Whether a program really lies at these paths
        // is left to find_binary.
        for (fs::directory_iterator it(places.blender_opt_dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("blender")) out.push_back(it->path() / "blender");
        }
    }
    return out;
}

namespace {

std::optional<fs::path> override_of(const AdapterRegistry& registry, const std::string& key) {
    auto it = registry.overrides.find(key);
    if (it == registry.overrides.end()) return std::nullopt;
    return fs::path(it->second);
}

}  // namespace

std::optional<fs::path> find_browser(const AdapterRegistry& registry, const HostPlaces& places) {
    return find_binary({std::begin(kBrowserNames), std::end(kBrowserNames)}, override_of(registry, "browser"),
                       search_dirs(registry), places.browser_paths, places);
}

std::optional<fs::path> find_blender(const AdapterRegistry& registry, const HostPlaces& places) {
    return find_binary({"blender"}, override_of(registry, "blender"), search_dirs(registry), blender_candidates(places),
                       places);
}

std::optional<fs::path> find_custom_binary(const AdapterRegistry& registry, const CustomAdapterConfig& c,
                                           const HostPlaces& places) {
    // The override is tested here because find_binary has room for one explicit path, which may be
    // needed for an absolute c.binary. An override that is not a program falls through to the
    // configured names.
    if (auto o = override_of(registry, c.name); o && is_program_file(*o)) return o;
    // Joining a directory with an absolute path yields that absolute path, so an absolute entry in
    // candidates is tested as it stands as soon as one directory is searched.
    std::vector<std::string> names{c.binary};
    names.insert(names.end(), c.candidates.begin(), c.candidates.end());
    std::optional<fs::path> explicit_path;
    if (fs::path(c.binary).is_absolute()) explicit_path = fs::path(c.binary);
    return find_binary(names, explicit_path, search_dirs(registry), {}, places);
}

std::vector<AdapterInfo> discover(const AdapterRegistry& registry, const HostPlaces& places) {
    auto info = [](std::string id, std::string name, const std::optional<fs::path>& found,
                   std::vector<std::string> tools) {
        AdapterInfo a;
        a.id = std::move(id);
        a.name = std::move(name);
        a.available = found.has_value();
        // Text for the report only; the searches return the path itself. When nothing was found,
        // binary keeps its default and available is false.
        if (found) a.binary = lossy(*found);
        a.tools = std::move(tools);
        return a;
    };
    std::vector<AdapterInfo> out;
    out.push_back(info("browser", "Headless Browser", find_browser(registry, places),
                       {"headless_browser_dump_dom", "headless_browser_screenshot", "headless_browser_pdf"}));
    out.push_back(info("blender", "Headless Blender", find_blender(registry, places),
                       {"headless_blender_render", "headless_blender_python"}));
    for (const auto& c : registry.custom)
        out.push_back(info("custom:" + c.name, "Custom " + c.name, find_custom_binary(registry, c, places),
                           {"headless_custom_run"}));
    return out;
}

}  // namespace halvenor::adapters
