#include "core/records.h"

namespace halvenor {

namespace {

template <class T>
OrderedJson optional_json(const std::optional<T>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

template <class R>
Json list_to_value(const std::vector<R>& list) {
    Json array = Json::array();
    for (const auto& r : list) array.push_back(r.to_value());
    return array;
}

}  // namespace

OrderedJson FileStat::to_direct() const {
    return {{"path", path}, {"is_dir", is_dir},           {"is_file", is_file},
            {"size", size}, {"modified_ms", modified_ms}, {"hash", optional_json(hash)}};
}
Json FileStat::to_value() const { return Json(to_direct()); }
std::string FileStat::write_pretty() const { return json_pretty(to_direct()); }

OrderedJson SnapshotMeta::to_direct() const {
    return {{"id", id},
            {"name", name},
            {"created_ms", created_ms},
            {"file_count", file_count},
            {"total_bytes", total_bytes}};
}
Json SnapshotMeta::to_value() const { return Json(to_direct()); }
std::string SnapshotMeta::write_pretty() const { return json_pretty(to_direct()); }

OrderedJson DiffEntry::to_direct() const { return {{"path", path}, {"kind", kind}, {"detail", detail}}; }
Json DiffEntry::to_value() const { return Json(to_direct()); }

OrderedJson SessionPolicy::to_direct() const {
    return {{"vfs_read", vfs_read},         {"vfs_write", vfs_write},          {"allow_net", allow_net},
            {"allow_exec", allow_exec},     {"allow_wasm", allow_wasm},        {"allow_snapshot", allow_snapshot},
            {"allow_memory", allow_memory}, {"allow_adapters", allow_adapters}};
}
Json SessionPolicy::to_value() const { return Json(to_direct()); }

OrderedJson SessionInfo::to_direct() const {
    return {{"id", id}, {"name", name}, {"caps", caps.to_direct()}, {"workspace", workspace}};
}
Json SessionInfo::to_value() const { return Json(to_direct()); }

const char* task_status_text(TaskStatus s) {
    switch (s) {
        case TaskStatus::Pending:
            return "pending";
        case TaskStatus::Running:
            return "running";
        case TaskStatus::Succeeded:
            return "succeeded";
        case TaskStatus::Failed:
            return "failed";
        case TaskStatus::Cancelled:
            return "cancelled";
    }
    return "pending";
}

OrderedJson TaskRecord::to_direct() const {
    return {{"id", id},
            {"session_id", session_id},
            {"name", name},
            {"priority", priority},
            {"deps", deps},
            {"payload", OrderedJson(payload)},
            {"status", task_status_text(status)},
            {"result", result ? OrderedJson(*result) : OrderedJson(nullptr)},
            {"error", optional_json(error)},
            {"created_ms", created_ms},
            {"started_ms", optional_json(started_ms)},
            {"finished_ms", optional_json(finished_ms)}};
}
Json TaskRecord::to_value() const { return Json(to_direct()); }

OrderedJson MemoryEntry::to_direct() const {
    return {{"namespace", namespace_},
            {"key", key},
            {"value", OrderedJson(value)},
            {"tags", tags},
            {"created_ms", created_ms},
            {"updated_ms", updated_ms},
            {"expires_ms", optional_json(expires_ms)}};
}
Json MemoryEntry::to_value() const { return Json(to_direct()); }

OrderedJson Event::to_direct() const {
    return {{"topic", topic},
            {"payload", OrderedJson(payload)},
            {"timestamp_ms", timestamp_ms},
            {"source", optional_json(source)}};
}
Json Event::to_value() const { return Json(to_direct()); }

OrderedJson WasmRunResult::to_direct() const {
    return {{"stdout", stdout_text},          {"stderr", stderr_text},      {"exit_code", exit_code},
            {"fuel_consumed", fuel_consumed}, {"duration_ms", duration_ms}, {"result", optional_json(result)}};
}
Json WasmRunResult::to_value() const { return Json(to_direct()); }

OrderedJson AdapterInfo::to_direct() const {
    return {{"id", id}, {"name", name}, {"available", available}, {"binary", optional_json(binary)}, {"tools", tools}};
}
Json AdapterInfo::to_value() const { return Json(to_direct()); }

namespace records {

Json file_stats_to_value(const std::vector<FileStat>& list) { return list_to_value(list); }
Json snapshot_metas_to_value(const std::vector<SnapshotMeta>& list) { return list_to_value(list); }
Json diff_entries_to_value(const std::vector<DiffEntry>& list) { return list_to_value(list); }
Json session_infos_to_value(const std::vector<SessionInfo>& list) { return list_to_value(list); }
Json task_records_to_value(const std::vector<TaskRecord>& list) { return list_to_value(list); }
Json memory_entries_to_value(const std::vector<MemoryEntry>& list) { return list_to_value(list); }
Json adapter_infos_to_value(const std::vector<AdapterInfo>& list) { return list_to_value(list); }
Json strings_to_value(const std::vector<std::string>& list) { return Json(list); }

std::string write_diff_list_pretty(const std::vector<DiffEntry>& list) { return write_list_pretty(list); }

}  // namespace records
}  // namespace halvenor
