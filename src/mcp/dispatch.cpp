// The tool dispatcher: one tool call, one kernel operation. Capability tests happen inside the
// operations; this file only reads arguments (in the order each tool lists them; the first failure
// ends the call) and turns records into JSON values. Blocking workspace work goes to the blocking
// pool so that one slow disk never stalls the daemon's other connections.
#include <algorithm>
#include <array>
#include <string_view>

#include "adapters/result.h"
#include "http_tool/fetch.h"
#include "platform/utf8.h"
#include "kernel/kernel.h"
#include "mcp/args.h"
#include "mcp/mcp.h"
#include "native/result.h"
#include "platform/offload.h"

namespace halvenor::mcp {

namespace {

namespace asio = boost::asio;
using kernel::Kernel;
using Handler = asio::awaitable<Result<Json>> (*)(Kernel&, const std::string& session, const Json& args);

template <class T, class F>
Result<Json> convert(Result<T> r, F to_json) {
    if (!r) return fail(r.error());
    return to_json(*r);
}

#define HV_TRY(var, expr)                          \
    auto var##_r = (expr);                         \
    if (!var##_r) co_return fail(var##_r.error()); \
    auto var = std::move(*var##_r)

// ---- workspace files and snapshots (blocking: run on the blocking pool) ----

// Runs a blocking kernel operation on the blocking pool. The work item captures only pointers to
// this frame's locals (g++ 12 mishandles lambda captures of coroutine parameters).
template <class F>
auto blocking(F& op) -> asio::awaitable<std::invoke_result_t<F&>> {
    F* f = &op;
    co_return co_await platform::offload([f] { return (*f)(); });
}

Json ok_path(const std::string& path) { return Json{{"ok", true}, {"path", path}}; }

asio::awaitable<Result<Json>> vfs_read(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(path, arg_str(args, "path"));
    auto op = [&] { return kp->vfs_read(*sp, path); };
    auto r = co_await blocking(op);
    if (!r) co_return fail(r.error());
    co_return Json{{"content", platform::utf8_lossy(*r)}, {"path", path}};
}

asio::awaitable<Result<Json>> vfs_write(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(path, arg_str(args, "path"));
    HV_TRY(content, arg_str(args, "content"));
    auto op = [&] { return kp->vfs_write(*sp, path, content); };
    auto r = co_await blocking(op);
    if (!r) co_return fail(r.error());
    co_return ok_path(path);
}

asio::awaitable<Result<Json>> vfs_append(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(path, arg_str(args, "path"));
    HV_TRY(content, arg_str(args, "content"));
    auto op = [&] { return kp->vfs_append(*sp, path, content); };
    auto r = co_await blocking(op);
    if (!r) co_return fail(r.error());
    co_return ok_path(path);
}

asio::awaitable<Result<Json>> vfs_delete(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(path, arg_str(args, "path"));
    auto op = [&] { return kp->vfs_delete(*sp, path); };
    auto r = co_await blocking(op);
    if (!r) co_return fail(r.error());
    co_return Json{{"ok", true}};
}

asio::awaitable<Result<Json>> vfs_list(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    auto path = arg_str_or(args, "path", ".");
    auto op = [&] { return kp->vfs_list(*sp, path); };
    co_return convert(co_await blocking(op),
                      [](const std::vector<FileStat>& l) { return records::file_stats_to_value(l); });
}

asio::awaitable<Result<Json>> vfs_glob(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(pattern, arg_str(args, "pattern"));
    auto op = [&] { return kp->vfs_glob(*sp, pattern); };
    co_return convert(co_await blocking(op),
                      [](const std::vector<std::string>& l) { return records::strings_to_value(l); });
}

asio::awaitable<Result<Json>> vfs_search(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    auto pattern = arg_str_or(args, "pattern", "**");
    auto query = arg_str_opt(args, "query");
    auto op = [&] { return kp->vfs_search(*sp, pattern, query); };
    co_return convert(co_await blocking(op),
                      [](const std::vector<DiffEntry>& l) { return records::diff_entries_to_value(l); });
}

asio::awaitable<Result<Json>> vfs_stat(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(path, arg_str(args, "path"));
    auto op = [&] { return kp->vfs_stat(*sp, path); };
    co_return convert(co_await blocking(op), [](const FileStat& f) { return f.to_value(); });
}

asio::awaitable<Result<Json>> vfs_diff(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(left, arg_str(args, "left"));
    HV_TRY(right, arg_str(args, "right"));
    auto op = [&] { return kp->vfs_diff(*sp, left, right); };
    co_return convert(co_await blocking(op), [](const std::string& d) { return Json{{"diff", d}}; });
}

asio::awaitable<Result<Json>> snapshot_create(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    auto name = arg_str_opt(args, "name");
    auto op = [&] { return kp->snapshot_create(*sp, name); };
    co_return convert(co_await blocking(op), [](const SnapshotMeta& m) { return m.to_value(); });
}

asio::awaitable<Result<Json>> snapshot_list(Kernel& k, const std::string& session, const Json&) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    auto op = [&] { return kp->snapshot_list(*sp); };
    co_return convert(co_await blocking(op),
                      [](const std::vector<SnapshotMeta>& l) { return records::snapshot_metas_to_value(l); });
}

asio::awaitable<Result<Json>> snapshot_diff(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(left, arg_str(args, "left"));
    auto right = arg_str_or(args, "right", "WORKSPACE");
    auto op = [&] { return kp->snapshot_diff(*sp, left, right); };
    co_return convert(co_await blocking(op),
                      [](const std::vector<DiffEntry>& l) { return records::diff_entries_to_value(l); });
}

asio::awaitable<Result<Json>> snapshot_rollback(Kernel& k, const std::string& session, const Json& args) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    const std::string* const sp = &session;
    HV_TRY(id, arg_str(args, "id"));
    auto op = [&] { return kp->snapshot_rollback(*sp, id); };
    co_return convert(co_await blocking(op), [](const SnapshotMeta& m) { return m.to_value(); });
}

// ---- sessions and kernel information ----

asio::awaitable<Result<Json>> session_create(Kernel& k, const std::string&, const Json& args) {
    auto name = arg_str_or(args, "name", "agent");
    auto policy = policy_from_args(args);
    auto id = arg_str_opt(args, "id");
    co_return convert(k.session_create(std::move(id), std::move(name), policy),
                      [](const SessionInfo& s) { return s.to_value(); });
}

asio::awaitable<Result<Json>> session_list(Kernel& k, const std::string&, const Json&) {
    co_return records::session_infos_to_value(k.session_list());
}

asio::awaitable<Result<Json>> kernel_info(Kernel& k, const std::string&, const Json&) {
    co_return Json{{"boot_ms", k.boot_ms()},
                   {"name", "halvenor"},
                   {"sessions", records::session_infos_to_value(k.session_list())},
                   {"version", "1.0.0"}};
}

// ---- tasks ----

asio::awaitable<Result<Json>> task_submit(Kernel& k, const std::string& session, const Json& args) {
    auto name = arg_str_or(args, "name", "task");
    const auto priority = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(arg_i64_or(arg_member(args, "priority"), 0))));
    auto deps = arg_str_list(args, "deps");
    Json payload = arg_value_opt(args, "payload").value_or(Json{{"kind", "echo"}});
    co_return convert(k.task_submit(session, std::move(name), priority, std::move(deps), std::move(payload)),
                      [](const TaskRecord& t) { return t.to_value(); });
}

asio::awaitable<Result<Json>> task_status(Kernel& k, const std::string&, const Json& args) {
    HV_TRY(id, arg_str(args, "id"));
    co_return convert(k.task_status(id), [](const TaskRecord& t) { return t.to_value(); });
}

asio::awaitable<Result<Json>> task_list(Kernel& k, const std::string&, const Json& args) {
    co_return records::task_records_to_value(k.task_list(arg_str_opt(args, "session")));
}

asio::awaitable<Result<Json>> task_cancel(Kernel& k, const std::string&, const Json& args) {
    HV_TRY(id, arg_str(args, "id"));
    co_return convert(k.task_cancel(id), [](const TaskRecord& t) { return t.to_value(); });
}

asio::awaitable<Result<Json>> task_wait(Kernel& k, const std::string&, const Json& args) {
    HV_TRY(id, arg_str(args, "id"));
    const auto timeout = arg_u64_opt(args, "timeout_ms").value_or(5000);
    auto r = co_await k.task_wait(std::move(id), timeout);
    co_return convert(std::move(r), [](const TaskRecord& t) { return t.to_value(); });
}

// ---- shared memory and events ----

asio::awaitable<Result<Json>> memory_set(Kernel& k, const std::string& session, const Json& args) {
    auto ns = arg_str_or(args, "namespace", "default");
    HV_TRY(key, arg_str(args, "key"));
    Json value = arg_value_opt(args, "value").value_or(Json(nullptr));
    auto tags = arg_str_list(args, "tags");
    auto ttl = arg_u64_opt(args, "ttl_ms");
    auto r = co_await k.memory_set_async(session, std::move(ns), std::move(key), std::move(value), std::move(tags), ttl);
    co_return convert(std::move(r), [](const MemoryEntry& e) { return e.to_value(); });
}

asio::awaitable<Result<Json>> memory_get(Kernel& k, const std::string& session, const Json& args) {
    auto ns = arg_str_or(args, "namespace", "default");
    HV_TRY(key, arg_str(args, "key"));
    auto r = co_await k.memory_get_async(session, std::move(ns), std::move(key));
    co_return convert(std::move(r), [](const MemoryEntry& e) { return e.to_value(); });
}

asio::awaitable<Result<Json>> memory_delete(Kernel& k, const std::string& session, const Json& args) {
    auto ns = arg_str_or(args, "namespace", "default");
    HV_TRY(key, arg_str(args, "key"));
    auto r = co_await k.memory_delete_async(session, std::move(ns), std::move(key));
    if (!r) co_return fail(r.error());
    const bool deleted = r.value();
    co_return Json{{"deleted", deleted}};
}

asio::awaitable<Result<Json>> memory_search(Kernel& k, const std::string& session, const Json& args) {
    auto ns = arg_str_opt(args, "namespace");
    auto query = arg_str_opt(args, "query");
    auto tag = arg_str_opt(args, "tag");
    auto r = co_await k.memory_search_async(session, std::move(ns), std::move(query), std::move(tag));
    co_return convert(std::move(r),
                      [](const std::vector<MemoryEntry>& l) { return records::memory_entries_to_value(l); });
}

asio::awaitable<Result<Json>> memory_publish(Kernel& k, const std::string& session, const Json& args) {
    HV_TRY(topic, arg_str(args, "topic"));
    Json payload = arg_value_opt(args, "payload").value_or(Json(nullptr));
    co_return convert(k.memory_publish(session, std::move(topic), std::move(payload)),
                      [](const Event& e) { return e.to_value(); });
}

// ---- network ----

asio::awaitable<Result<Json>> http_fetch(Kernel& k, const std::string& session, const Json& args) {
    http_tool::FetchRequest req;
    req.method = arg_str_or(args, "method", "GET");
    HV_TRY(url, arg_str(args, "url"));
    req.url = std::move(url);
    req.headers = arg_headers(args);
    req.body = arg_str_opt(args, "body");
    req.extract_text = arg_extract_text(args);
    auto r = co_await k.http_fetch(session, std::move(req));
    co_return convert(std::move(r), [](const http_tool::HttpFetchResult& f) { return f.to_value(); });
}

// ---- execution ----

// The run is synchronous and bounded by its fuel and deadline; it goes to the guests' own pool (with
// the module read from the workspace) so that a long guest never holds a runtime thread nor keeps
// workspace work waiting.
asio::awaitable<Result<Json>> wasm_run(Kernel& k, const std::string& session, const Json& args) {
    co_return co_await platform::offload_to(platform::guest_pool(), [&k, &session, &args]() -> Result<Json> {
        auto module = wasm_module_from_args(k, session, args);
        if (!module) return fail(module.error());
        auto func = arg_str_opt(args, "func");
        auto func_args = arg_i32_list(arg_member(args, "func_args")).value_or(std::vector<std::int32_t>{});
        auto guest_args = arg_str_list(args, "args");
        auto stdin_text = arg_str_opt(args, "stdin").value_or("");
        auto fuel = arg_u64_opt(args, "fuel");
        auto timeout = arg_u64_opt(args, "timeout_ms");
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(module->data()),
                                                  module->size());
        return convert(k.wasm_run(session, bytes, guest_args, stdin_text, func, func_args, fuel, timeout),
                       [](const WasmRunResult& r) { return r.to_value(); });
    });
}

asio::awaitable<Result<Json>> native_run(Kernel& k, const std::string& session, const Json& args) {
    HV_TRY(program, arg_str(args, "program"));
    auto program_args = arg_str_list(args, "args");
    auto timeout = arg_u64_opt(args, "timeout_ms");
    auto r = co_await k.native_run(session, std::move(program), std::move(program_args), timeout);
    co_return convert(std::move(r), [](const NativeRunResult& n) { return n.to_value(); });
}

// ---- host adapters ----

// The discovery report probes the file system, so it runs on the blocking pool.
asio::awaitable<Result<Json>> adapters_list(Kernel& k, const std::string&, const Json&) {
    Kernel* const kp = &k;  // lambdas capture locals only, never parameters
    auto op = [kp] { return kp->adapters_list(); };
    auto list = co_await blocking(op);
    co_return records::adapter_infos_to_value(list);
}

// The six run tools hand the whole arguments value to the kernel's adapter gate.
template <const char* Tool>
asio::awaitable<Result<Json>> adapter_tool(Kernel& k, const std::string& session, const Json& args) {
    auto r = co_await k.adapter_run(session, Tool, args);
    co_return convert(std::move(r), [](const AdapterRunResult& a) { return a.to_value(); });
}

constexpr char kBlenderPython[] = "headless_blender_python";
constexpr char kBlenderRender[] = "headless_blender_render";
constexpr char kBrowserDumpDom[] = "headless_browser_dump_dom";
constexpr char kBrowserPdf[] = "headless_browser_pdf";
constexpr char kBrowserScreenshot[] = "headless_browser_screenshot";
constexpr char kCustomRun[] = "headless_custom_run";

struct Row {
    std::string_view name;
    Handler run;
};

// Every tool of the catalogue, sorted by name.
constexpr auto kRows = std::to_array<Row>({
    {"adapters_list", adapters_list},
    {kBlenderPython, adapter_tool<kBlenderPython>},
    {kBlenderRender, adapter_tool<kBlenderRender>},
    {kBrowserDumpDom, adapter_tool<kBrowserDumpDom>},
    {kBrowserPdf, adapter_tool<kBrowserPdf>},
    {kBrowserScreenshot, adapter_tool<kBrowserScreenshot>},
    {kCustomRun, adapter_tool<kCustomRun>},
    {"http_fetch", http_fetch},
    {"kernel_info", kernel_info},
    {"memory_delete", memory_delete},
    {"memory_get", memory_get},
    {"memory_publish", memory_publish},
    {"memory_search", memory_search},
    {"memory_set", memory_set},
    {"native_run", native_run},
    {"session_create", session_create},
    {"session_list", session_list},
    {"snapshot_create", snapshot_create},
    {"snapshot_diff", snapshot_diff},
    {"snapshot_list", snapshot_list},
    {"snapshot_rollback", snapshot_rollback},
    {"task_cancel", task_cancel},
    {"task_list", task_list},
    {"task_status", task_status},
    {"task_submit", task_submit},
    {"task_wait", task_wait},
    {"vfs_append", vfs_append},
    {"vfs_delete", vfs_delete},
    {"vfs_diff", vfs_diff},
    {"vfs_glob", vfs_glob},
    {"vfs_list", vfs_list},
    {"vfs_read", vfs_read},
    {"vfs_search", vfs_search},
    {"vfs_stat", vfs_stat},
    {"vfs_write", vfs_write},
    {"wasm_run", wasm_run},
});

static_assert(std::is_sorted(kRows.begin(), kRows.end(), [](const Row& a, const Row& b) { return a.name < b.name; }));

}  // namespace

asio::awaitable<Result<Json>> call_tool(Kernel& kernel, std::string name, Json arguments) {
    const std::string session = arg_str_or(arguments, "session", "default");
    auto it = std::lower_bound(kRows.begin(), kRows.end(), std::string_view(name),
                               [](const Row& r, std::string_view n) { return r.name < n; });
    if (it == kRows.end() || it->name != name) co_return fail(KernelError::not_found("tool " + name));
    co_return co_await it->run(kernel, session, arguments);
}

}  // namespace halvenor::mcp
