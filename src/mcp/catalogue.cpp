// The tool catalogue: what tools/list shows. It is advice to the agent only; the dispatcher reads
// arguments by its own rules. Built afresh per call; it reads no kernel state.
#include <initializer_list>
#include <utility>

#include "adapters/runner.h"
#include "mcp/mcp.h"

namespace halvenor::mcp {

namespace {

using Prop = std::pair<const char*, const char*>;  // name, JSON type ("" for any value)

Json properties(std::initializer_list<Prop> props, const Json* session) {
    Json out = Json::object();
    if (session) out["session"] = *session;
    for (const auto& [name, type] : props) {
        if (*type == '\0') {
            out[name] = Json::object();
        } else {
            out[name] = Json{{"type", type}};
        }
    }
    return out;
}

}  // namespace

Json tool_def(std::string name, std::string description, Json props, std::vector<std::string> required) {
    return Json{
        {"name", std::move(name)},
        {"description", std::move(description)},
        {"inputSchema", {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}}}};
}

Json adapter_tool_definitions() { return adapters::tool_definitions(); }

Json tool_list() {
    const Json session{{"type", "string"}, {"description", "Session id (default: default)"}};
    const Json* s = &session;
    Json list = Json::array();
    auto add = [&](const char* name, const char* description, Json props, std::vector<std::string> required) {
        list.push_back(tool_def(name, description, std::move(props), std::move(required)));
    };

    add("session_create", "Create an isolated agent session",
        properties({{"id", "string"},
                    {"name", "string"},
                    {"read_only", "boolean"},
                    {"allow_net", "boolean"},
                    {"allow_exec", "boolean"},
                    {"allow_wasm", "boolean"}},
                   nullptr),
        {});
    add("session_list", "List agent sessions", properties({}, nullptr), {});
    add("vfs_read", "Read a file from the session workspace", properties({{"path", "string"}}, s), {"path"});
    add("vfs_write", "Write a file in the session workspace",
        properties({{"path", "string"}, {"content", "string"}}, s), {"path", "content"});
    add("vfs_append", "Append to a workspace file", properties({{"path", "string"}, {"content", "string"}}, s),
        {"path", "content"});
    add("vfs_delete", "Delete a workspace file or directory", properties({{"path", "string"}}, s), {"path"});
    add("vfs_list", "List a workspace directory", properties({{"path", "string"}}, s), {});
    add("vfs_glob", "Glob workspace paths", properties({{"pattern", "string"}}, s), {"pattern"});
    add("vfs_search", "Search workspace files by glob and content",
        properties({{"pattern", "string"}, {"query", "string"}}, s), {});
    add("vfs_stat", "Stat a workspace path", properties({{"path", "string"}}, s), {"path"});
    add("vfs_diff", "Diff two workspace files", properties({{"left", "string"}, {"right", "string"}}, s),
        {"left", "right"});
    add("snapshot_create", "Create a content-addressed workspace snapshot", properties({{"name", "string"}}, s), {});
    add("snapshot_list", "List snapshots", properties({}, s), {});
    add("snapshot_diff", "Diff two snapshots or a snapshot vs WORKSPACE",
        properties({{"left", "string"}, {"right", "string"}}, s), {"left"});
    add("snapshot_rollback", "Roll the workspace back to a snapshot", properties({{"id", "string"}}, s), {"id"});
    add("wasm_run", "Run a Wasm/WASI module in the session sandbox",
        properties({{"wat", "string"},
                    {"path", "string"},
                    {"func", "string"},
                    {"func_args", "array"},
                    {"fuel", "integer"},
                    {"timeout_ms", "integer"}},
                   s),
        {});
    add("native_run", "Run a policy-gated native command",
        properties({{"program", "string"}, {"args", "array"}, {"timeout_ms", "integer"}}, s), {"program"});
    add("http_fetch", "Fetch HTTP(S) with domain policy and HTML-to-text",
        properties({{"url", "string"}, {"method", "string"}, {"body", "string"}, {"extract_text", "boolean"}}, s),
        {"url"});
    add("task_submit", "Submit a scheduler task",
        properties({{"name", "string"}, {"priority", "integer"}, {"deps", "array"}, {"payload", "object"}}, s), {});
    add("task_status", "Get task status", properties({{"id", "string"}}, nullptr), {"id"});
    add("task_list", "List tasks", properties({}, s), {});
    add("task_cancel", "Cancel a task", properties({{"id", "string"}}, nullptr), {"id"});
    add("task_wait", "Wait for a task to finish", properties({{"id", "string"}, {"timeout_ms", "integer"}}, nullptr),
        {"id"});
    add("memory_set", "Set a shared memory entry",
        properties(
            {{"namespace", "string"}, {"key", "string"}, {"value", ""}, {"tags", "array"}, {"ttl_ms", "integer"}}, s),
        {"key"});
    add("memory_get", "Get a shared memory entry", properties({{"namespace", "string"}, {"key", "string"}}, s),
        {"key"});
    add("memory_delete", "Delete a shared memory entry", properties({{"namespace", "string"}, {"key", "string"}}, s),
        {"key"});
    add("memory_search", "Search shared memory",
        properties({{"namespace", "string"}, {"query", "string"}, {"tag", "string"}}, s), {});
    add("memory_publish", "Publish a pub/sub event", properties({{"topic", "string"}, {"payload", ""}}, s), {"topic"});
    add("kernel_info", "Return kernel boot info and sessions", properties({}, nullptr), {});

    for (auto& def : adapter_tool_definitions()) list.push_back(std::move(def));
    return list;
}

}  // namespace halvenor::mcp
