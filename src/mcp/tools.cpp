// The tools: one table, in catalogue order, from which tools/list and the dispatcher are both made.
// Each row names a tool, describes its arguments for the agent and says how its handler runs:
//   Blocking  file work: run off the runtime's threads (platform::offload decides where);
//   Guest     a WebAssembly run, the same on the guests' own pool;
//   Inline    quick kernel calls that never wait;
//   Async     calls that wait without blocking (child processes, the network, the scheduler).
// Handlers only read arguments (in the order each tool lists them; the first failure ends the
// call), call the kernel, whose gates test capabilities, and turn records into JSON values. The
// catalogue is advice to the agent; the handlers read arguments by their own, looser rules.
#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "adapters/result.h"
#include "adapters/runner.h"
#include "core/version.h"
#include "http_tool/fetch.h"
#include "kernel/kernel.h"
#include "mcp/args.h"
#include "mcp/mcp.h"
#include "native/result.h"
#include "platform/offload.h"
#include "platform/utf8.h"

namespace halvenor::mcp {

namespace {

namespace asio = boost::asio;
using kernel::Kernel;

using Blocking = Result<Json> (*)(Kernel&, const std::string& session, const Args& args);
using Inline = Result<Json> (*)(Kernel&, const std::string& session, const Args& args);
using Async = asio::awaitable<Result<Json>> (*)(Kernel&, const std::string& session, const Args& args);

// One catalogue line for an argument. definition() reads the first character of `type`, so a row
// with no type to state uses an empty string and not a null pointer.
struct Prop {
    const char* name;
    const char* type;  // "" for any value
};

// The table fills this by position, so moving or adding a field means changing the rows and both
// adapter() helpers. `props` and `required` only shape the schema: nothing here checks a call
// against them, and wasm_run, for one, also reads `args`, `stdin` and `wasm_hex`, which its row
// does not list.
struct Tool {
    std::string_view name;
    // The adapter tools' descriptions and schemas are the adapter subsystem's (adapter_tool_definitions);
    // the others are written here.
    const char* description = nullptr;
    std::vector<Prop> props;
    std::vector<const char*> required;
    bool session = true;  // whether the schema lists the `session` argument
    // Blocking and Inline are the same function pointer type, so a variant of bare pointers could
    // not tell them apart. The three wrapper structs carry that difference, and the dispatcher
    // picks a route by asking which one is held.
    struct BlockingRun {
        Blocking run;
    };
    struct GuestRun {  // a guest run: on the guests' own pool, so workspace work never waits behind one
        Blocking run;
    };
    struct InlineRun {
        Inline run;
    };
    // Async has a pointer type of its own and goes in bare. Adding a kind here means teaching both
    // call_tool_here and run_waiting about it, since run_waiting takes whatever is left over to be
    // Async.
    std::variant<BlockingRun, GuestRun, InlineRun, Async> run;
};

// The common end of most handlers: an error passes through unchanged, and only a success reaches
// `to_json`, which may be a named converter or a lambda.
template <class T, class F>
Result<Json> convert(Result<T> r, F to_json) {
    if (!r) return fail(r.error());
    return to_json(*r);
}

Json ok_path(const std::string& path) { return Json{{"ok", true}, {"path", path}}; }

// ---- workspace files and snapshots ----

Result<Json> vfs_read(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto path, arg_str(args, "path"));
    HALVENOR_TRY(auto content, k.vfs_read(session, path));
    // The object is filled through its own map type so that the file's text, which may be large,
    // can be moved into place.
    Json out(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    // A JSON string has to be UTF-8, and the JSON library by default throws when it serialises one
    // that is not. Valid content is therefore moved as it stands and anything else goes through
    // the lossy conversion, so a binary file still gives an answer, though not its exact bytes.
    members.emplace("content", platform::is_valid_utf8(content) ? std::move(content) : platform::utf8_lossy(content));
    members.emplace("path", std::move(path));
    return out;
}

Result<Json> vfs_write(Kernel& k, const std::string& session, const Args& args) {
    // The order of these reads decides the error: with both arguments missing, the call fails on
    // `path`, and the kernel is not reached. vfs_append keeps the same order.
    HALVENOR_TRY(auto path, arg_str(args, "path"));
    HALVENOR_TRY(auto content, arg_str(args, "content"));
    if (auto r = k.vfs_write(session, path, content); !r) return fail(r.error());
    return ok_path(path);
}

Result<Json> vfs_append(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto path, arg_str(args, "path"));
    HALVENOR_TRY(auto content, arg_str(args, "content"));
    if (auto r = k.vfs_append(session, path, content); !r) return fail(r.error());
    return ok_path(path);
}

// The answer carries only `ok`, without the path that write and append send back.
Result<Json> vfs_delete(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto path, arg_str(args, "path"));
    if (auto r = k.vfs_delete(session, path); !r) return fail(r.error());
    return Json{{"ok", true}};
}

// `path` is optional here, unlike in the other path tools: a call without it lists ".", the
// workspace root as the session sees it.
Result<Json> vfs_list(Kernel& k, const std::string& session, const Args& args) {
    return convert(k.vfs_list(session, arg_str_or(args, "path", ".")), records::file_stats_to_value);
}

Result<Json> vfs_glob(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto pattern, arg_str(args, "pattern"));
    return convert(k.vfs_glob(session, pattern), records::strings_to_value);
}

// Neither argument is required. Without `pattern` the glob is "**", and without `query` the kernel
// gets an unset value, which stays distinct from an empty text. The hits go through the same
// converter as snapshot_diff, so a change to that converter alters both answers.
Result<Json> vfs_search(Kernel& k, const std::string& session, const Args& args) {
    auto pattern = arg_str_or(args, "pattern", "**");
    auto query = arg_str_opt(args, "query");
    return convert(k.vfs_search(session, pattern, query), records::diff_entries_to_value);
}

Result<Json> vfs_stat(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto path, arg_str(args, "path"));
    return convert(k.vfs_stat(session, path), [](const FileStat& f) { return f.to_value(); });
}

Result<Json> vfs_diff(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto left, arg_str(args, "left"));
    HALVENOR_TRY(auto right, arg_str(args, "right"));
    return convert(k.vfs_diff(session, left, right), [](const std::string& d) { return Json{{"diff", d}}; });
}

// An absent name is handed on as unset, so choosing what an unnamed snapshot is called is left to
// the kernel.
Result<Json> snapshot_create(Kernel& k, const std::string& session, const Args& args) {
    return convert(k.snapshot_create(session, arg_str_opt(args, "name")),
                   [](const SnapshotMeta& m) { return m.to_value(); });
}

Result<Json> snapshot_list(Kernel& k, const std::string& session, const Args&) {
    return convert(k.snapshot_list(session), records::snapshot_metas_to_value);
}

Result<Json> snapshot_diff(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto left, arg_str(args, "left"));
    // "WORKSPACE" stands for the live files in place of a snapshot id, so a call with only `left`
    // compares that snapshot with the workspace as it is now.
    auto right = arg_str_or(args, "right", "WORKSPACE");
    return convert(k.snapshot_diff(session, left, right), records::diff_entries_to_value);
}

Result<Json> snapshot_rollback(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto id, arg_str(args, "id"));
    return convert(k.snapshot_rollback(session, id), [](const SnapshotMeta& m) { return m.to_value(); });
}

// ---- execution ----

// Synchronous and bounded by its fuel and deadline, with the module read from the workspace.
Result<Json> wasm_run(Kernel& k, const std::string& session, const Args& args) {
    // The module comes first, so a call without a usable one fails before the other arguments are
    // looked at. The local `module` owns the bytes and has to live until the run returns.
    HALVENOR_TRY(auto module, wasm_module_from_args(k, session, args));
    auto func = arg_str_opt(args, "func");
    // `func_args` are 32-bit integers for the function named by `func`, while `args` below are
    // strings for the guest. Leaving out `func_args` gives an empty list.
    auto func_args = arg_i32_list(args, "func_args").value_or(std::vector<std::int32_t>{});
    auto guest_args = arg_str_list(args, "args");
    auto stdin_text = arg_str_opt(args, "stdin").value_or("");
    // Missing limits stay unset and are not turned into zero, so the kernel can tell "no limit
    // given" from a limit of 0.
    auto fuel = arg_u64_opt(args, "fuel");
    auto timeout = arg_u64_opt(args, "timeout_ms");
    // Syntax errors name the workspace file when the module was read from one.
    const bool inline_module = arg_str_opt(args, "wat") || arg_str_opt(args, "wasm_hex");
    // An inline module wins over a path here: with both `wat` and `path` given, the source name is
    // empty and `path` is not reported.
    const std::string source = inline_module ? "" : arg_str_opt(args, "path").value_or("");
    // Only a view of `module` with its element type changed; nothing is copied, so `module` must
    // not be moved or altered before wasm_run returns.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(module.data()), module.size());
    return convert(k.wasm_run(session, bytes, guest_args, stdin_text, func, func_args, fuel, timeout, source),
                   [](const WasmRunResult& r) { return r.to_value(); });
}

asio::awaitable<Result<Json>> native_run(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_CO_TRY(auto program, arg_str(args, "program"));
    auto program_args = arg_str_list(args, "args");
    auto timeout = arg_u64_opt(args, "timeout_ms");
    // The strings are moved into the call, so `program` and `program_args` must not be used after
    // this line.
    auto r = co_await k.native_run(session, std::move(program), std::move(program_args), timeout);
    co_return convert(std::move(r), [](const NativeRunResult& n) { return n.to_value(); });
}

// ---- network ----

asio::awaitable<Result<Json>> http_fetch(Kernel& k, const std::string& session, const Args& args) {
    http_tool::FetchRequest req;
    req.method = arg_str_or(args, "method", "GET");
    // The only read in this handler that can end the call. The method before it has a default, and
    // the ones after it fill their fields without a failure path.
    HALVENOR_CO_TRY(req.url, arg_str(args, "url"));
    // Headers are honoured when sent, although the catalogue row does not mention them.
    req.headers = arg_headers(args);
    req.body = arg_str_opt(args, "body");
    req.extract_text = arg_extract_text(args);
    auto r = co_await k.http_fetch(session, std::move(req));
    co_return convert(std::move(r), [](const http_tool::HttpFetchResult& f) { return f.to_value(); });
}

// ---- sessions and tasks ----

Result<Json> session_create(Kernel& k, const std::string&, const Args& args) {
    auto name = arg_str_or(args, "name", "agent");
    // The policy is built from the whole argument set, where the catalogue offers read_only,
    // allow_net, allow_exec and allow_wasm.
    auto policy = policy_from_args(args);
    // The new session is named by `id`, not by the `session` argument, which this handler ignores.
    // Without an `id` the kernel receives an unset value.
    auto id = arg_str_opt(args, "id");
    return convert(k.session_create(std::move(id), std::move(name), policy),
                   [](const SessionInfo& s) { return s.to_value(); });
}

// The kernel call has no failure to report, so its list is converted directly without convert().
Result<Json> session_list(Kernel& k, const std::string&, const Args&) {
    return records::session_infos_to_value(k.session_list());
}

Result<Json> task_submit(Kernel& k, const std::string& session, const Args& args) {
    auto name = arg_str_or(args, "name", "task");
    // Keeps the low 32 bits of the number. Going through unsigned types makes each narrowing step
    // well defined: -1 stays -1, while 4294967301, which is 2^32 + 5, becomes 5. Values outside
    // the 32-bit range therefore wrap and do not fail the call.
    const auto priority = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(arg_i64_or(args, "priority", 0))));
    auto deps = arg_str_list(args, "deps");
    // A task submitted without a payload gets the object {"kind": "echo"}, so the kernel is handed
    // a payload in either case.
    Json payload = arg_value_opt(args, "payload").value_or(Json{{"kind", "echo"}});
    return convert(k.task_submit(session, std::move(name), priority, std::move(deps), std::move(payload)),
                   [](const TaskRecord& t) { return t.to_value(); });
}

// A task is found by its id alone. The session is left unnamed here, as in task_cancel and
// task_wait, and the three rows leave `session` out of their schemas to match.
Result<Json> task_status(Kernel& k, const std::string&, const Args& args) {
    HALVENOR_TRY(auto id, arg_str(args, "id"));
    return convert(k.task_status(id), [](const TaskRecord& t) { return t.to_value(); });
}

// Reads `session` itself and ignores the parameter, because the dispatcher has already replaced a
// missing session with "default" there. Here the difference matters: an absent argument must reach
// the kernel as "no filter", not as the default session.
Result<Json> task_list(Kernel& k, const std::string&, const Args& args) {
    return records::task_records_to_value(k.task_list(arg_str_opt(args, "session")));
}

Result<Json> task_cancel(Kernel& k, const std::string&, const Args& args) {
    HALVENOR_TRY(auto id, arg_str(args, "id"));
    return convert(k.task_cancel(id), [](const TaskRecord& t) { return t.to_value(); });
}

asio::awaitable<Result<Json>> task_wait(Kernel& k, const std::string&, const Args& args) {
    HALVENOR_CO_TRY(auto id, arg_str(args, "id"));
    // Without `timeout_ms` the wait is bounded at 5000 ms, so a call that forgets it does not wait
    // without limit.
    const auto timeout = arg_u64_opt(args, "timeout_ms").value_or(5000);
    auto r = co_await k.task_wait(std::move(id), timeout);
    co_return convert(std::move(r), [](const TaskRecord& t) { return t.to_value(); });
}

// ---- shared memory and events ----

asio::awaitable<Result<Json>> memory_set(Kernel& k, const std::string& session, const Args& args) {
    // Set, get and delete must share this default namespace: an entry stored without a namespace
    // is found again only if the other two fill in the same name.
    auto ns = arg_str_or(args, "namespace", "default");
    HALVENOR_CO_TRY(auto key, arg_str(args, "key"));
    // `value` is not required by the catalogue, and a call without it stores a JSON null.
    Json value = arg_value_opt(args, "value").value_or(Json(nullptr));
    auto tags = arg_str_list(args, "tags");
    auto ttl = arg_u64_opt(args, "ttl_ms");
    auto r = co_await k.memory_set_async(session, std::move(ns), std::move(key), std::move(value), std::move(tags), ttl);
    co_return convert(std::move(r), [](const MemoryEntry& e) { return e.to_value(); });
}

asio::awaitable<Result<Json>> memory_get(Kernel& k, const std::string& session, const Args& args) {
    auto ns = arg_str_or(args, "namespace", "default");
    HALVENOR_CO_TRY(auto key, arg_str(args, "key"));
    auto r = co_await k.memory_get_async(session, std::move(ns), std::move(key));
    co_return convert(std::move(r), [](const MemoryEntry& e) { return e.to_value(); });
}

asio::awaitable<Result<Json>> memory_delete(Kernel& k, const std::string& session, const Args& args) {
    auto ns = arg_str_or(args, "namespace", "default");
    HALVENOR_CO_TRY(auto key, arg_str(args, "key"));
    auto r = co_await k.memory_delete_async(session, std::move(ns), std::move(key));
    if (!r) co_return fail(r.error());
    // The outcome is data and not an error: a false here still makes a successful answer,
    // {"deleted": false}.
    const bool deleted = r.value();  // read apart from the error path: g++ 12 misjudges it in a coroutine
    co_return Json{{"deleted", deleted}};
}

asio::awaitable<Result<Json>> memory_search(Kernel& k, const std::string& session, const Args& args) {
    // Unlike in memory_get, a missing namespace stays unset and does not become "default", so
    // leaving it out does not narrow the search to one namespace.
    auto ns = arg_str_opt(args, "namespace");
    auto query = arg_str_opt(args, "query");
    auto tag = arg_str_opt(args, "tag");
    auto r = co_await k.memory_search_async(session, std::move(ns), std::move(query), std::move(tag));
    co_return convert(std::move(r), records::memory_entries_to_value);
}

Result<Json> memory_publish(Kernel& k, const std::string& session, const Args& args) {
    HALVENOR_TRY(auto topic, arg_str(args, "topic"));
    // An event without a payload is sent with a JSON null, so the topic alone is enough to
    // publish.
    Json payload = arg_value_opt(args, "payload").value_or(Json(nullptr));
    return convert(k.memory_publish(session, std::move(topic), std::move(payload)),
                   [](const Event& e) { return e.to_value(); });
}

// Gives the public kernel_info the signature that the table's inline rows need.
Result<Json> kernel_info_tool(Kernel& k, const std::string&, const Args&) { return kernel_info(k); }

// ---- host adapters ----

// The discovery report probes the file system.
Result<Json> adapters_list(Kernel& k, const std::string&, const Args&) {
    return records::adapter_infos_to_value(k.adapters_list());
}

// The six run tools hand the whole arguments value to the kernel's adapter gate.
template <const char* Name>
asio::awaitable<Result<Json>> adapter_tool(Kernel& k, const std::string& session, const Args& args) {
    // The table holds plain function pointers, which cannot carry a name with them. Making the
    // name a template argument yields a separate function for each adapter tool, each with its own
    // name built in.
    auto r = co_await k.adapter_run(session, Name, args.value());
    co_return convert(std::move(r), [](const AdapterRunResult& a) { return a.to_value(); });
}

// A string literal cannot be a template argument, but the address of a named array can, hence
// these constants. The same array supplies the row's name and the name sent to the kernel, so the
// two cannot drift apart.
constexpr char kBrowserDumpDom[] = "headless_browser_dump_dom";
constexpr char kBrowserScreenshot[] = "headless_browser_screenshot";
constexpr char kBrowserPdf[] = "headless_browser_pdf";
constexpr char kBlenderRender[] = "headless_blender_render";
constexpr char kBlenderPython[] = "headless_blender_python";
constexpr char kCustomRun[] = "headless_custom_run";

// The null description marks a row whose catalogue entry comes from the adapter subsystem.
// definition() returns before it reads the empty lists or the session flag, so their values here
// have no effect.
Tool adapter(std::string_view name, Tool::BlockingRun run) { return Tool{name, nullptr, {}, {}, true, run}; }
Tool adapter(std::string_view name, Async run) { return Tool{name, nullptr, {}, {}, true, run}; }

// Every tool, in the order tools/list shows them: 29 core tools, then the 7 adapter tools.
const std::vector<Tool>& tools() {
    using B = Tool::BlockingRun;
    using G = Tool::GuestRun;
    using I = Tool::InlineRun;
    // Built on the first call and constant from then on, so rows keep their addresses for the life
    // of the process. find_tool's index and a running run_waiting both point into it. Each row
    // reads: name, description, arguments, required arguments, whether `session` is listed, and
    // how it runs.
    static const std::vector<Tool> table{
        {"session_create",
         "Create an isolated agent session",
         {{"id", "string"},
          {"name", "string"},
          {"read_only", "boolean"},
          {"allow_net", "boolean"},
          {"allow_exec", "boolean"},
          {"allow_wasm", "boolean"}},
         {},
         false,
         I{session_create}},
        {"session_list", "List agent sessions", {}, {}, false, I{session_list}},
        {"vfs_read", "Read a file from the session workspace", {{"path", "string"}}, {"path"}, true, B{vfs_read}},
        {"vfs_write",
         "Write a file in the session workspace",
         {{"path", "string"}, {"content", "string"}},
         {"path", "content"},
         true,
         B{vfs_write}},
        {"vfs_append",
         "Append to a workspace file",
         {{"path", "string"}, {"content", "string"}},
         {"path", "content"},
         true,
         B{vfs_append}},
        {"vfs_delete", "Delete a workspace file or directory", {{"path", "string"}}, {"path"}, true, B{vfs_delete}},
        {"vfs_list", "List a workspace directory", {{"path", "string"}}, {}, true, B{vfs_list}},
        {"vfs_glob", "Glob workspace paths", {{"pattern", "string"}}, {"pattern"}, true, B{vfs_glob}},
        {"vfs_search",
         "Search workspace files by glob and content",
         {{"pattern", "string"}, {"query", "string"}},
         {},
         true,
         B{vfs_search}},
        {"vfs_stat", "Stat a workspace path", {{"path", "string"}}, {"path"}, true, B{vfs_stat}},
        {"vfs_diff",
         "Diff two workspace files",
         {{"left", "string"}, {"right", "string"}},
         {"left", "right"},
         true,
         B{vfs_diff}},
        {"snapshot_create",
         "Create a content-addressed workspace snapshot",
         {{"name", "string"}},
         {},
         true,
         B{snapshot_create}},
        {"snapshot_list", "List snapshots", {}, {}, true, B{snapshot_list}},
        {"snapshot_diff",
         "Diff two snapshots or a snapshot vs WORKSPACE",
         {{"left", "string"}, {"right", "string"}},
         {"left"},
         true,
         B{snapshot_diff}},
        {"snapshot_rollback",
         "Roll the workspace back to a snapshot",
         {{"id", "string"}},
         {"id"},
         true,
         B{snapshot_rollback}},
        {"wasm_run",
         "Run a Wasm/WASI module in the session sandbox",
         {{"wat", "string"},
          {"path", "string"},
          {"func", "string"},
          {"func_args", "array"},
          {"fuel", "integer"},
          {"timeout_ms", "integer"}},
         {},
         true,
         G{wasm_run}},
        {"native_run",
         "Run a policy-gated native command",
         {{"program", "string"}, {"args", "array"}, {"timeout_ms", "integer"}},
         {"program"},
         true,
         native_run},
        {"http_fetch",
         "Fetch HTTP(S) with domain policy and HTML-to-text",
         {{"url", "string"}, {"method", "string"}, {"body", "string"}, {"extract_text", "boolean"}},
         {"url"},
         true,
         http_fetch},
        {"task_submit",
         "Submit a scheduler task",
         {{"name", "string"}, {"priority", "integer"}, {"deps", "array"}, {"payload", "object"}},
         {},
         true,
         I{task_submit}},
        {"task_status", "Get task status", {{"id", "string"}}, {"id"}, false, I{task_status}},
        {"task_list", "List tasks", {}, {}, true, I{task_list}},
        {"task_cancel", "Cancel a task", {{"id", "string"}}, {"id"}, false, I{task_cancel}},
        {"task_wait",
         "Wait for a task to finish",
         {{"id", "string"}, {"timeout_ms", "integer"}},
         {"id"},
         false,
         task_wait},
        {"memory_set",
         "Set a shared memory entry",
         {{"namespace", "string"}, {"key", "string"}, {"value", ""}, {"tags", "array"}, {"ttl_ms", "integer"}},
         {"key"},
         true,
         memory_set},
        {"memory_get",
         "Get a shared memory entry",
         {{"namespace", "string"}, {"key", "string"}},
         {"key"},
         true,
         memory_get},
        {"memory_delete",
         "Delete a shared memory entry",
         {{"namespace", "string"}, {"key", "string"}},
         {"key"},
         true,
         memory_delete},
        {"memory_search",
         "Search shared memory",
         {{"namespace", "string"}, {"query", "string"}, {"tag", "string"}},
         {},
         true,
         memory_search},
        {"memory_publish",
         "Publish a pub/sub event",
         {{"topic", "string"}, {"payload", ""}},
         {"topic"},
         true,
         I{memory_publish}},
        {"kernel_info", "Return kernel boot info and sessions", {}, {}, false, I{kernel_info_tool}},
        adapter("adapters_list", B{adapters_list}),
        adapter(kBrowserDumpDom, adapter_tool<kBrowserDumpDom>),
        adapter(kBrowserScreenshot, adapter_tool<kBrowserScreenshot>),
        adapter(kBrowserPdf, adapter_tool<kBrowserPdf>),
        adapter(kBlenderRender, adapter_tool<kBlenderRender>),
        adapter(kBlenderPython, adapter_tool<kBlenderPython>),
        adapter(kCustomRun, adapter_tool<kCustomRun>),
    };
    return table;
}

// Gives null for an unknown name; a caller has to test for that before using the row.
const Tool* find_tool(std::string_view name) {
    // The keys are views of the names in the table, which are string constants, so they stay valid
    // as long as the index does.
    static const auto index = [] {
        std::unordered_map<std::string_view, const Tool*> m;
        // emplace keeps the first of two equal names, so a repeated row would still be listed but
        // could not be called.
        for (const auto& t : tools()) m.emplace(t.name, &t);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

Json definition(const Tool& t, const Json& adapter_entries) {
    if (!t.description) {
        // A row without a description takes the adapter subsystem's entry of the same name
        // unchanged, schema included.
        for (const auto& e : adapter_entries)
            if (e["name"] == t.name) return e;
        // If the subsystem has no entry under this name, the tool is still listed, with its name
        // and nothing more.
        return Json{{"name", t.name}};
    }
    Json props = Json::object();
    if (t.session) props["session"] = Json{{"type", "string"}, {"description", "Session id (default: default)"}};
    // A typed argument becomes an object such as {"type": "string"}. One with an empty type, such
    // as memory_set's `value`, becomes {}, the schema that accepts any JSON.
    for (const auto& p : t.props) props[p.name] = *p.type ? Json{{"type", p.type}} : Json::object();
    // Starts as an array so that a tool with no required arguments shows [] and not null.
    Json required = Json::array();
    for (const char* r : t.required) required.push_back(r);
    return Json{{"name", t.name},
                {"description", t.description},
                {"inputSchema", {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}}}};
}

}  // namespace

Json adapter_tool_definitions() { return adapters::tool_definitions(); }

Json tool_list() {
    // The catalogue depends on nothing that varies between calls, so it is put together once, and
    // each caller receives a copy. Initialisation of a local static is thread-safe, so
    // simultaneous first calls are fine.
    static const Json list = [] {
        // Fetched once and shared by the whole loop, so the adapter subsystem is not asked again
        // for each row.
        const Json adapter_entries = adapter_tool_definitions();
        Json out = Json::array();
        for (const auto& t : tools()) out.push_back(definition(t, adapter_entries));
        return out;
    }();
    return list;
}

Json kernel_info(Kernel& kernel) {
    return Json{{"boot_ms", kernel.boot_ms()},
                {"name", kProgramName},
                {"sessions", records::session_infos_to_value(kernel.session_list())},
                {"version", kVersion}};
}

namespace {

// Wraps a value that already exists in the awaitable type callers expect. Taking it by value puts
// it in the coroutine's frame, where it waits until someone awaits it.
asio::awaitable<Result<Json>> ready(Result<Json> value) { co_return value; }

// The tools whose work waits: blocking and guest work off the runtime's threads, or a call that
// waits without blocking. The frame owns the arguments while the work runs.
asio::awaitable<Result<Json>> run_waiting(Kernel& kernel, const Tool& tool, Args arguments) {
    // The handlers take the session and arguments by reference, so both must live in this frame,
    // which stays suspended until the awaited work ends.
    const std::string session = arg_str_or(arguments, "session", "default");
    if (const auto* blocking = std::get_if<Tool::BlockingRun>(&tool.run)) {
        // The work captures pointers to this frame's locals only: g++ 12 mishandles lambda
        // captures of a coroutine's parameters.
        Kernel* const kp = &kernel;
        const std::string* const sp = &session;
        const Args* const ap = &arguments;
        const Blocking run = blocking->run;
        // The pointers stay good because the frame cannot go on, or be left, before the offloaded
        // work has given its result.
        co_return co_await platform::offload([kp, sp, ap, run] { return run(*kp, *sp, *ap); });
    }
    if (const auto* guest = std::get_if<Tool::GuestRun>(&tool.run)) {
        // The same steps as above, but on the guest pool: long guest runs use up only their own
        // threads.
        Kernel* const kp = &kernel;
        const std::string* const sp = &session;
        const Args* const ap = &arguments;
        const Blocking run = guest->run;
        co_return co_await platform::offload_to(&platform::guest_pool,
                                                [kp, sp, ap, run] { return run(*kp, *sp, *ap); });
    }
    // Only an Async row may get this far. An inline one would make std::get throw, but
    // call_tool_here has already answered those.
    co_return co_await std::get<Async>(tool.run)(kernel, session, arguments);
}

}  // namespace

// Wraps raw JSON in Args and passes on to the overload below, so both entry points share one
// dispatch path.
asio::awaitable<Result<Json>> call_tool(Kernel& kernel, std::string name, Json arguments) {
    return call_tool(kernel, std::move(name), Args(std::move(arguments)));
}

// Three outcomes: a failure for an unknown tool, the handler's own result if it could run on this
// thread, or nullopt when the tool has to be awaited. Nullopt therefore means "not run yet" and is
// not an error.
std::optional<Result<Json>> call_tool_here(Kernel& kernel, std::string_view name, const Args& arguments) {
    const Tool* tool = find_tool(name);
    if (!tool) return fail(KernelError::not_found("tool " + std::string(name)));
    // Where blocking is allowed (the standard-input loop), file and guest work runs right here,
    // with no operation to start and complete around it.
    const Blocking* here = nullptr;
    // Inline tools qualify on any thread. The two tests below add file and guest work only where
    // this thread may block, and an Async tool leaves `here` null in both cases.
    if (const auto* quick = std::get_if<Tool::InlineRun>(&tool->run)) here = &quick->run;
    if (platform::blocking_allowed_here()) {
        if (const auto* blocking = std::get_if<Tool::BlockingRun>(&tool->run)) here = &blocking->run;
        if (const auto* guest = std::get_if<Tool::GuestRun>(&tool->run)) here = &guest->run;
    }
    if (!here) return std::nullopt;
    // The fallback session must be the same as in run_waiting, or a tool would work on another
    // session depending on which route it took.
    return (*here)(kernel, arg_str_or(arguments, "session", "default"), arguments);
}

// Not a coroutine itself: a tool whose work runs right here is answered with its value.
asio::awaitable<Result<Json>> call_tool(Kernel& kernel, std::string name, Args arguments) {
    // Such a tool has done its work by the time this function returns, before the awaitable is
    // awaited; dropping the awaitable does not undo it.
    if (auto value = call_tool_here(kernel, name, arguments)) return ready(std::move(*value));
    // The lookup cannot give null, since call_tool_here has already answered unknown names. `name`
    // ends with this call, which is harmless because the coroutine keeps a reference to the
    // table's row and not to the string.
    return run_waiting(kernel, *find_tool(name), std::move(arguments));
}

}  // namespace halvenor::mcp
