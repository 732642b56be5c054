// One adapter tool call. The blocking halves (finding the program, staging, the command line;
// then the imports and the snapshot) run on the blocking pool; only the wait for the program
// yields on the caller's executor. The run directory belongs to a guard that removes it on every
// way out.
#include "adapters/runner.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "adapters/commands.h"
#include "adapters/gateway.h"
#include "adapters/process.h"
#include "adapters/stage.h"
#include "platform/clock.h"
#include "http_tool/url.h"
#include "platform/offload.h"
#include "platform/utf8.h"
#include "vfs/workspace.h"

namespace halvenor {

// The snapshot_id key is present in either case, as null when no snapshot was taken, so a reader
// need not test for it. Both arms are wrapped in OrderedJson to give the conditional one type.
OrderedJson AdapterRunResult::to_direct() const {
    return {{"adapter", adapter},
            {"tool", tool},
            {"binary", binary},
            {"args", args},
            {"status", status},
            {"stdout", stdout_text},
            {"stderr", stderr_text},
            {"outputs", outputs},
            {"snapshot_id", snapshot_id ? OrderedJson(*snapshot_id) : OrderedJson(nullptr)},
            {"duration_ms", duration_ms}};
}
// Converted from to_direct(), so a field added there appears here too and the two forms hold the
// same keys and values.
Json AdapterRunResult::to_value() const { return Json(to_direct()); }

}  // namespace halvenor

namespace halvenor::adapters {

namespace asio = boost::asio;
namespace fs = std::filesystem;

bool is_browser_tool(std::string_view t) {
    return t == "headless_browser_dump_dom" || t == "headless_browser_screenshot" || t == "headless_browser_pdf";
}
bool is_blender_tool(std::string_view t) { return t == "headless_blender_render" || t == "headless_blender_python"; }

namespace {

// The result points into args, so it is valid only while args lives unchanged. A non-object and a
// missing key both give nullptr, which the readers below treat as absent.
const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string text(const fs::path& p) { return platform::utf8_lossy(p.native()); }

fs::path join_parts(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path p = base;
    for (const auto& c : parts) p /= c;
    return p;
}

// A directory that is already there is success. Errors come back through the error code, so a
// failure becomes a Result.
Result<void> make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(KernelError::io_errno(ec.value()));
    return {};
}

// Owns a run directory: removes it when the run is over, however it ends.
class RunDir {
  public:
    // An empty path means that the guard owns nothing.
    RunDir() = default;
    explicit RunDir(fs::path p) : path_(std::move(p)) {}
    // The exchange leaves the source with an empty path, so its destructor removes nothing.
    // Without that, moving Prepared out of a prepare function could delete the directory still in
    // use.
    RunDir(RunDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    // A directory held so far is removed before the new one is taken over. The self-test keeps an
    // assignment to itself from deleting the directory it should keep.
    RunDir& operator=(RunDir&& o) noexcept {
        if (this != &o) {
            release();
            path_ = std::exchange(o.path_, {});
        }
        return *this;
    }
    ~RunDir() { release(); }
    const fs::path& path() const { return path_; }
    // Clearing the path makes a second call do nothing, so an explicit release followed by the
    // destructor removes the directory once.
    void release() {
        if (!path_.empty()) remove_run_dir(path_);
        path_.clear();
    }

  private:
    fs::path path_;
};

// Set by prepare() from the tool name; finish() switches on it to decide what is imported.
enum class Kind { Dump, Screenshot, Pdf, Render, Python, Custom };

// The request as run_tool() received it, kept in the coroutine's frame and lent to prepare() and
// finish(). The Vfs is borrowed and must outlive the run; the registry and arguments are held by
// value.
struct Call {
    std::string tool;
    vfs::Vfs* vfs;
    AdapterRegistry registry;
    Json args;
    bool snapshot;
    BrowserNetwork network;
    HostPlaces places;
};

// Everything the run and its aftermath need, fixed before the program starts.
struct Prepared {
    Kind kind{};
    // Declared before gateway on purpose: members are destroyed in reverse order, so the gateway
    // is gone by the time this guard removes the directory.
    RunDir dir;
    std::string adapter;
    AdapterCommand command;
    std::optional<CompletionWatch> watch;
    std::optional<std::string> dump_output;  // the DOM dump's workspace file
    std::string output_text;                 // screenshot, PDF, Blender: the main output's workspace path
    fs::path host_output;
    std::vector<std::string> outputs;  // declared outputs (Blender Python, custom)
    // Filled by the Blender branches; import_blender_main() skips these paths when it searches for
    // an output by name.
    std::vector<fs::path> staged;      // inputs copied into the run directory
    bool import_new = false;
    std::unique_ptr<BrowserGateway> gateway;  // the browser's origin and proxy, stopped before the run directory goes
};

// Puts together what the kinds of run share. The proxy and namespace fields are left at their
// defaults here, and prepare_browser() sets them afterwards.
AdapterCommand command_for(const std::string& program, std::vector<std::string> argv, const fs::path& run_dir,
                           std::uint64_t timeout_ms, const AdapterSettings& s) {
    AdapterCommand c;
    c.program = program;
    c.args = std::move(argv);
    c.run_dir = run_dir;
    c.timeout_ms = timeout_ms;
    c.stdout_cap = s.max_stdout_bytes;
    c.stderr_cap = s.max_stderr_bytes;
    return c;
}

// Chromium's own limit on a window side is far above this; a side outside it is a mistake.
constexpr std::uint64_t kMaxScreenshotSide = 16384;

// An absent or non-integer value takes the fallback: a width given as "800" in quotes counts as
// absent and gives 1280. A present 0 or 16385 is refused rather than clamped, while 16384 passes.
// The upper bound also makes the cast to 32 bits lossless.
Result<std::uint32_t> screenshot_side(const Json& args, const char* key, std::uint64_t fallback) {
    const std::uint64_t v = arg_u64(args, key).value_or(fallback);
    if (v == 0 || v > kMaxScreenshotSide)
        return fail(KernelError::invalid_argument(std::string(key) + " must be between 1 and " +
                                                  std::to_string(kMaxScreenshotSide)));
    return static_cast<std::uint32_t>(v);
}

// Refusals that need no directory (adapter disabled, bad size, no browser) come first, so they
// leave nothing to undo. After that the order follows the dependencies: directory, gateway, target
// URL, command line.
Result<Prepared> prepare_browser(Call& c, Kind kind) {
    const auto& s = c.registry.settings;
    if (!s.browser_enabled) return fail(KernelError::policy_violation("browser adapter is disabled"));
    std::uint32_t width = 0, height = 0;
    if (kind == Kind::Screenshot) {
        auto w = screenshot_side(c.args, "width", 1280);
        if (!w) return fail(w.error());
        auto h = screenshot_side(c.args, "height", 720);
        if (!h) return fail(h.error());
        width = *w;
        height = *h;
    }
    auto bin = find_browser(c.registry, c.places);
    if (!bin) return fail(KernelError::not_found("no Chromium/Chrome/Edge binary discovered"));
    auto dirs = create_browser_run_dir();
    if (!dirs) return fail(dirs.error());
    Prepared p;
    p.kind = kind;
    p.adapter = "browser";
    // The guard takes the directory as soon as it exists, so each failing return below removes it
    // along with p.
    p.dir = RunDir(dirs->first);
    const fs::path& run = p.dir.path();
    const fs::path& profile = dirs->second;
    // Must run before browser_target(), which may build a URL at the gateway's origin, and before
    // the argument list, which is given the gateway's port.
    auto gateway = BrowserGateway::start(*c.vfs, c.network);
    if (!gateway) return fail(gateway.error());
    p.gateway = std::move(*gateway);
    auto target = browser_target(*c.vfs, run, c.args, *p.gateway);
    if (!target) return fail(target.error());
    // Names the page whose loading matters, so that check_navigation() can ask after the run
    // whether it failed.
    p.gateway->watch_target(*target);
    const std::uint64_t timeout = arg_u64(c.args, "timeout_ms").value_or(s.timeout_ms);
    const BrowserHost host{::geteuid() == 0, p.gateway->port()};
    std::vector<std::string> argv;
    if (kind == Kind::Dump) {
        argv = browser_dump_dom_argv(profile, *target, host);
        p.watch = DomDump{};
        // The document arrives on standard output. A file is written only if the caller named one,
        // and then by finish(), not by the browser.
        p.dump_output = arg_string(c.args, "output");
    } else {
        p.output_text = arg_string(c.args, "output").value_or(kind == Kind::Screenshot ? "screenshot.png" : "page.pdf");
        // Normalizing comes before the path is joined to the run directory, so a path it refuses
        // ends the run before a directory is made for it.
        auto parts = vfs::normalize_relative_path(p.output_text);
        if (!parts) return fail(parts.error());
        // The host path mirrors the workspace path: output "shots/a.png" becomes shots/a.png below
        // the run directory, and its parent "shots" is created before the browser starts.
        p.host_output = join_parts(run, *parts);
        if (auto ok = make_dirs(p.host_output.parent_path()); !ok) return fail(ok.error());
        if (kind == Kind::Screenshot) {
            argv = browser_screenshot_argv(profile, *target, p.host_output, width, height, host);
            // Two places are watched because finish() also accepts screenshot.png at the top of
            // the run directory when the requested path holds no file. Keep the two lists in step.
            p.watch = OutputFiles{{p.host_output, run / "screenshot.png"}};
        } else {
            argv = browser_pdf_argv(profile, *target, p.host_output, host);
            p.watch = OutputFiles{{p.host_output}};
        }
    }
    p.command = command_for(text(*bin), std::move(argv), run, timeout, s);
    p.command.proxy_port = p.gateway->port();
    // The callback holds a bare pointer. It stays valid when Prepared is moved, since moving the
    // unique_ptr leaves the gateway object where it is, but it must not be called once Prepared is
    // destroyed.
    p.command.proxy_listener = [g = p.gateway.get()](int listener) { g->serve(listener); };
    p.command.own_user_namespaces = !host.as_root;  // as root it runs without its own sandbox
    return p;
}

// Serves both Blender tools. As with the browser, a disabled adapter or missing program is
// reported before a directory is made, and the guard cleans up after each later failure.
Result<Prepared> prepare_blender(Call& c, Kind kind) {
    const auto& s = c.registry.settings;
    if (!s.blender_enabled) return fail(KernelError::policy_violation("blender adapter is disabled"));
    auto bin = find_blender(c.registry, c.places);
    if (!bin) return fail(KernelError::not_found("no Blender binary discovered"));
    auto run_dir = create_run_dir(c.registry.runs_dir());
    if (!run_dir) return fail(run_dir.error());
    Prepared p;
    p.kind = kind;
    p.adapter = "blender";
    p.dir = RunDir(*run_dir);
    const fs::path& run = p.dir.path();
    const std::uint64_t timeout = arg_u64(c.args, "timeout_ms").value_or(s.timeout_ms);
    // The default applies to scripts too, so a script that happens to write render.png has it
    // imported without asking.
    p.output_text = arg_string(c.args, "output").value_or("render.png");
    auto parts = vfs::normalize_relative_path(p.output_text);
    if (!parts) return fail(parts.error());
    p.host_output = join_parts(run, *parts);
    std::vector<std::string> argv;
    // A render needs a scene, while a script needs the script and takes the scene only if given.
    // Extra arguments and declared outputs are read for scripts alone.
    if (kind == Kind::Render) {
        auto scene = arg_string(c.args, "scene");
        if (!scene) return fail(KernelError::invalid_argument("missing scene"));
        auto staged = stage_input(run, *c.vfs, *scene);
        if (!staged) return fail(staged.error());
        // The staged copy lies in the same tree as the output, so it is recorded to keep the
        // output search from picking it up.
        p.staged.push_back(*staged);
        if (auto ok = make_dirs(p.host_output.parent_path()); !ok) return fail(ok.error());
        argv = blender_render_argv(*staged, p.host_output, arg_frame(c.args, "frame"));
    } else {
        auto script = arg_string(c.args, "script");
        if (!script) return fail(KernelError::invalid_argument("missing script"));
        auto staged_script = stage_input(run, *c.vfs, *script);
        if (!staged_script) return fail(staged_script.error());
        p.staged.push_back(*staged_script);
        std::optional<fs::path> staged_scene;
        if (auto scene = arg_string(c.args, "scene")) {
            auto st = stage_input(run, *c.vfs, *scene);
            if (!st) return fail(st.error());
            staged_scene = *st;
            p.staged.push_back(*st);
        }
        argv = blender_python_argv(staged_scene, *staged_script, arg_string_list(c.args, "args"));
        p.outputs = arg_string_list(c.args, "outputs");
    }
    p.command = command_for(text(*bin), std::move(argv), run, timeout, s);
    return p;
}

// The adapter's name, program and arguments are all checked before the run directory is made, so a
// refused call stages nothing.
Result<Prepared> prepare_custom(Call& c) {
    const auto& s = c.registry.settings;
    if (!s.custom_enabled) return fail(KernelError::policy_violation("custom adapters are disabled"));
    auto name = arg_string(c.args, "name");
    if (!name) return fail(KernelError::invalid_argument("missing custom adapter name"));
    const CustomAdapterConfig* adapter = nullptr;
    // The first entry with the name wins; a later duplicate is never reached.
    for (const auto& a : c.registry.custom)
        if (a.name == *name) {
            adapter = &a;
            break;
        }
    if (!adapter) return fail(KernelError::not_found("custom adapter " + *name));
    auto bin = find_custom_binary(c.registry, *adapter, c.places);
    if (!bin) return fail(KernelError::not_found("binary for custom adapter " + *name));
    auto argv = arg_string_list(c.args, "args");
    if (auto ok = check_custom_args(*adapter, argv); !ok) return fail(ok.error());
    auto run_dir = create_run_dir(c.registry.runs_dir());
    if (!run_dir) return fail(run_dir.error());
    Prepared p;
    p.kind = Kind::Custom;
    p.adapter = "custom:" + *name;
    p.dir = RunDir(*run_dir);
    const fs::path& run = p.dir.path();
    // The whole workspace goes in first and the named inputs after it. An input that is already
    // there is truncated and written again, so naming a file twice is harmless. One input that
    // cannot be staged ends the call.
    if (arg_true(c.args, "stage_workspace"))
        if (auto ok = stage_workspace(run, *c.vfs); !ok) return fail(ok.error());
    for (const auto& input : arg_string_list(c.args, "inputs"))
        if (auto ok = stage_input(run, *c.vfs, input); !ok) return fail(ok.error());
    // The nearest setting wins: the call's value, then the adapter's, then the general one. With
    // 1000 in the call and 5000 on the adapter the run gets 1000; without the call's value it gets
    // 5000.
    std::uint64_t timeout = s.timeout_ms;
    if (auto t = arg_u64(c.args, "timeout_ms"))
        timeout = *t;
    else if (adapter->timeout_ms)
        timeout = *adapter->timeout_ms;
    p.outputs = arg_string_list(c.args, "outputs");
    p.import_new = arg_true(c.args, "import_new");
    p.command = command_for(text(*bin), std::move(argv), run, timeout, s);
    return p;
}

// The list check comes first because the last return takes whatever is left. A name added to
// kRunTools without a branch here would therefore run as a custom adapter.
Result<Prepared> prepare(Call& c) {
    bool known = false;
    for (const char* t : kRunTools) known = known || c.tool == t;
    if (!known) return fail(KernelError::not_found("adapter tool " + c.tool));
    if (c.tool == "headless_browser_dump_dom") return prepare_browser(c, Kind::Dump);
    if (c.tool == "headless_browser_screenshot") return prepare_browser(c, Kind::Screenshot);
    if (c.tool == "headless_browser_pdf") return prepare_browser(c, Kind::Pdf);
    if (c.tool == "headless_blender_render") return prepare_blender(c, Kind::Render);
    if (c.tool == "headless_blender_python") return prepare_blender(c, Kind::Python);
    return prepare_custom(c);
}

// What finish() hands back to run_tool(): the workspace paths that were written and the snapshot's
// id, if one was asked for.
struct Finished {
    std::vector<std::string> outputs;
    std::optional<std::string> snapshot_id;
};

// Blender's main output: the file itself, else the first file beside it whose name starts with its
// name up to any '#' frame pattern (Blender writes render.png0001.png for render.png, and
// frame_0001.png for frame_####.png). The inputs staged there are never taken for it. A render
// that wrote nothing fails; a script need not write anything.
Result<void> import_blender_main(Call& c, Prepared& p, std::vector<std::string>& recorded) {
    const fs::path& run = p.dir.path();
    const std::uint64_t cap = c.registry.settings.max_import_bytes;
    std::optional<fs::path> found;
    // An exact match wins, so the directory is searched only when the requested name itself is not
    // a regular file.
    if (is_run_file(run, p.host_output)) {
        found = p.host_output;
    } else {
        std::string prefix = platform::utf8_lossy(p.host_output.filename().native());
        // For "frame_####.png" find() gives 6 and the prefix is "frame_". Without a '#' it gives
        // npos, and substr keeps the whole name, so "render.png" still matches render.png0001.png.
        // A name that begins with '#' leaves an empty prefix, which matches any name.
        prefix = prefix.substr(0, prefix.find('#'));
        std::error_code ec;
        // A missing or unreadable directory sets ec and ends the search with nothing found,
        // without throwing. Directory order is unspecified, so when several frames match, the one
        // listed first is taken.
        for (fs::directory_iterator it(p.host_output.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = platform::utf8_lossy(it->path().filename().native());
            if (!name.starts_with(prefix) || !is_run_file(run, it->path())) continue;
            // With output "scene####.png" the prefix is "scene", which a staged scene.blend beside
            // it also matches. This test keeps the input from being imported as the render.
            if (std::find(p.staged.begin(), p.staged.end(), it->path()) != p.staged.end()) continue;
            found = it->path();
            break;
        }
    }
    if (!found) {
        if (p.kind != Kind::Render) return {};
        return fail(KernelError::not_found("adapter output missing: " + text(p.host_output)));
    }
    // The file is stored under the name the caller asked for, whatever name was found:
    // render.png0001.png arrives in the workspace as render.png.
    if (auto ok = import_output(*c.vfs, run, *found, p.output_text, cap); !ok) return fail(ok.error());
    recorded.push_back(p.output_text);
    return {};
}

// A page the browser could not load gives an empty document, an error page or a blank image,
// never the page: that is no output.
Result<void> check_navigation(const Prepared& p, const ProcessOutput& out) {
    // Asked for all three browser tools and before the output is looked at, because a failed load
    // can still leave a well-formed document or image behind.
    if (auto why = p.gateway->target_failure())
        return fail(KernelError::not_found("browser did not produce the expected output file: the page could not "
                                           "be loaded: " + *why));
    // A dump made only of spaces, tabs and line breaks counts as empty, so a lone newline fails as
    // well.
    if (p.kind == Kind::Dump && out.stdout_text.find_first_not_of(" \t\r\n") == std::string::npos)
        return fail(KernelError::not_found("browser did not produce the expected output file"));
    return {};
}

// Runs after the program has ended. The exit status is not consulted: it travels to the caller in
// the result, and success here depends on the outputs. A failure part way leaves files already
// imported in the workspace.
Result<Finished> finish(Call& c, Prepared& p, const ProcessOutput& out) {
    Finished f;
    const fs::path& run = p.dir.path();
    const std::uint64_t cap = c.registry.settings.max_import_bytes;
    // Only prepare_browser() sets a gateway, so this picks out the browser runs. Checking before
    // the switch means an error page never replaces a workspace file.
    if (p.gateway)
        if (auto ok = check_navigation(p, out); !ok) return fail(ok.error());
    switch (p.kind) {
        case Kind::Dump:
            // Without a requested file the document is returned as standard output alone, and the
            // list of outputs stays empty.
            if (p.dump_output) {
                // The standard-output cap already bounds this write.
                if (auto ok = c.vfs->write_workspace_file(*p.dump_output, out.stdout_text); !ok)
                    return fail(ok.error());
                f.outputs.push_back(*p.dump_output);
            }
            break;
        case Kind::Screenshot:
        case Kind::Pdf: {
            // The requested path is tried first, then screenshot.png at the top of the run
            // directory, for screenshots only. Either one is stored under the requested name; a
            // PDF has no second place.
            fs::path source = p.host_output;
            if (!is_run_file(run, source)) {
                source = run / "screenshot.png";
                if (p.kind != Kind::Screenshot || !is_run_file(run, source))
                    return fail(KernelError::not_found("browser did not produce the expected output file"));
            }
            if (auto ok = import_output(*c.vfs, run, source, p.output_text, cap); !ok) return fail(ok.error());
            f.outputs.push_back(p.output_text);
            break;
        }
        case Kind::Render:
        case Kind::Python: {
            if (auto ok = import_blender_main(c, p, f.outputs); !ok) return fail(ok.error());
            // Declared outputs follow the main one in the list, in the order given. Duplicates are
            // kept: a file named both as output and in outputs is listed twice.
            for (const auto& o : p.outputs) {
                auto got = import_outputs(run, *c.vfs, {o}, cap);
                if (!got) return fail(got.error());
                f.outputs.insert(f.outputs.end(), got->begin(), got->end());
            }
            break;
        }
        case Kind::Custom: {
            auto got = import_outputs(run, *c.vfs, p.outputs, cap);
            if (!got) return fail(got.error());
            f.outputs = std::move(*got);
            // The sweep is a fallback. A single declared output that was imported turns it off,
            // even if import_new is set.
            if (f.outputs.empty() && p.import_new) {
                for (const auto& host : list_run_files(run)) {
                    const fs::path rel = host.lexically_relative(run);
                    if (rel.empty()) continue;
                    std::string t = platform::utf8_lossy(rel.native());
                    for (char& ch : t)
                        if (ch == '\\') ch = '/';
                    if (t.starts_with("chrome-profile")) continue;  // a browser profile a tool left behind
                    if (auto ok = import_output(*c.vfs, run, host, t, cap); !ok) return fail(ok.error());
                    f.outputs.push_back(std::move(t));
                }
            }
            break;
        }
    }
    // Taken last so that the snapshot contains the imported files. If it fails, the call fails,
    // but those files stay in the workspace.
    auto snap = snapshot_after_run(*c.vfs, c.snapshot);
    if (!snap) return fail(snap.error());
    f.snapshot_id = std::move(*snap);
    return f;
}

// A caller's file: URL, read as the browser would read it (tab and line breaks dropped, '\\' as
// '/', percent-decoding, dot segments), must name a file of the session's workspace. The browser
// gets that file's URL at the run origin, where the workspace serves it when it is asked for.
Result<std::string> workspace_url_of_file_url(vfs::Vfs& vfs, const std::string& url, const BrowserGateway& gateway) {
    // Each reason for refusal gives the same error, carrying the URL as the caller wrote it.
    const auto refuse = [&] { return fail(KernelError::path_escape(url)); };
    auto parsed = http_tool::parse_url(url);
    if (!parsed || parsed->scheme != "file" || !parsed->host.empty()) return refuse();
    const std::string path = decode_url_path(parsed->path);
    // The decoded path must be absolute, and a NUL is refused because system calls would end the
    // name there and see a different path.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return refuse();
    // Decoding may have made new dot segments ("%2e%2e" is one already; "%2f.." was not a separator).
    const fs::path host = fs::path(path).lexically_normal();
    std::optional<fs::path> rel;
    std::error_code ec;
    // The root is tried as configured and with links resolved, since a caller may know it by
    // either name. If /w links to /data/w, then /data/w/a.html is "../data/w/a.html" seen from /w
    // and fails, but is "a.html" seen from the second root. If canonical() fails it gives an empty
    // path, which is skipped.
    for (const fs::path& root : {vfs.root().lexically_normal(), fs::canonical(vfs.root(), ec)}) {
        if (root.empty()) continue;
        const fs::path r = host.lexically_relative(root);
        // "." is the root itself, which is no file, and a leading ".." lies outside it. The
        // comparison is on text alone and does not touch the file system.
        if (!r.empty() && r != "." && *r.begin() != "..") {
            rel = r;
            break;
        }
    }
    if (!rel) return refuse();
    std::string target = gateway.workspace_url(rel->generic_string());
    // Query and fragment come from the parsed URL, not from the decoded path, so a "%3F" in a file
    // name stays part of the name and does not start a query.
    if (parsed->query) target += "?" + *parsed->query;
    if (parsed->fragment) target += "#" + *parsed->fragment;
    return target;
}

}  // namespace

std::optional<std::string> arg_string(const Json& args, std::string_view key) {
    const Json* v = member(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A JSON library value may hold a non-negative integer as signed or unsigned, so both are read.
// Negative and fractional numbers count as absent: -1 gives nothing, and the caller's fallback
// applies.
std::optional<std::uint64_t> arg_u64(const Json& args, std::string_view key) {
    const Json* v = member(args, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Elements that are not strings are dropped without an error: ["a", 1, "b"] gives "a" and "b". An
// absent list and an empty one look the same to the caller.
std::vector<std::string> arg_string_list(const Json& args, std::string_view key) {
    std::vector<std::string> out;
    const Json* v = member(args, key);
    if (!v || !v->is_array()) return out;
    for (const auto& e : *v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Only a JSON true counts; 1 and "true" do not.
bool arg_true(const Json& args, std::string_view key) {
    const Json* v = member(args, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::int32_t> arg_frame(const Json& args, std::string_view key) {
    const Json* v = member(args, key);
    if (!v) return std::nullopt;
    std::int64_t n = 0;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Unsigned values above the signed 64-bit range are treated as absent instead of being
        // wrapped.
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        n = static_cast<std::int64_t>(u);
    } else if (v->is_number_integer()) {
        n = v->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    // Going through unsigned types keeps exactly the low 32 bits: 4294967297 becomes 1, 4294967295
    // becomes -1, and -1 stays -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(n)));
}

Result<std::string> browser_target(vfs::Vfs& vfs, const fs::path& run_dir, const Json& args,
                                   const BrowserGateway& gateway) {
    if (auto url = arg_string(args, "url")) {
        if (url->starts_with("http://") || url->starts_with("https://")) return *url;
        if (url->starts_with("file:")) return workspace_url_of_file_url(vfs, *url, gateway);
        return fail(KernelError::invalid_argument("url must be http(s) or file://"));
    }
    if (auto html = arg_string(args, "html_path")) {
        // Staged as ever (its checks and errors come first), then served from the run origin.
        auto staged = stage_input(run_dir, vfs, *html);
        if (!staged) return fail(staged.error());
        return gateway.workspace_url(staged->lexically_relative(run_dir).generic_string());
    }
    return fail(KernelError::invalid_argument("browser tools require url or html_path"));
}

// An empty optional is a success that means no snapshot was wanted; a snapshot that could not be
// made is an error instead.
Result<std::optional<std::string>> snapshot_after_run(vfs::Vfs& vfs, bool snapshot) {
    if (!snapshot) return std::optional<std::string>();
    auto meta = vfs.create_snapshot(std::string("adapter-run"));
    if (!meta) return fail(meta.error());
    return std::optional<std::string>(meta->id);
}

// g++ 12 pairs the coroutine frame's allocation and release wrongly when it inlines asio's
// frame allocator into this large frame (a false -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<AdapterRunResult>> run_tool(std::string tool, vfs::Vfs& vfs, AdapterRegistry registry, Json args,
                                                   bool snapshot, BrowserNetwork network, HostPlaces places) {
    // Work items capture pointers to this frame's locals only (g++ 12 mishandles lambda captures
    // of coroutine parameters).
    Call call{std::move(tool), &vfs, std::move(registry), std::move(args), snapshot, std::move(network),
              std::move(places)};
    // The frame outlives each awaited work item, so the pointers to call, prepared and out stay
    // valid in the pool. These locals must not be moved from while an item is running.
    Call* const cp = &call;
    auto prepared = co_await platform::offload([cp] { return prepare(*cp); });
    if (!prepared) co_return fail(prepared.error());
    Prepared* const pp = &*prepared;

    // The clock starts after preparation and is read after finish(), so the duration covers the
    // program, the imports and the snapshot, but not the staging.
    const auto started = platform::mono_now();
    auto out = co_await run_adapter_process(pp->command, pp->watch);
    // When the process run itself reports an error, nothing is imported and no snapshot is made;
    // the directory still goes with prepared.
    if (!out) co_return fail(out.error());
    const ProcessOutput* const op = &*out;
    auto finished = co_await platform::offload([cp, pp, op] { return finish(*cp, *pp, *op); });
    if (!finished) co_return fail(finished.error());

    AdapterRunResult r;
    r.adapter = pp->adapter;
    r.tool = call.tool;
    r.binary = pp->command.program;
    r.args = pp->command.args;
    r.status = out->status;
    // The texts may be moved out only now, because finish() reads standard output through op.
    r.stdout_text = std::move(out->stdout_text);
    r.stderr_text = std::move(out->stderr_text);
    r.outputs = std::move(finished->outputs);
    r.snapshot_id = std::move(finished->snapshot_id);
    r.duration_ms = platform::elapsed_ms(started);
    co_return r;
}

#pragma GCC diagnostic pop

}  // namespace halvenor::adapters
