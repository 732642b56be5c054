#pragma once
// The records that kernel operations return, and their two JSON forms:
//  - the value tree (to_value): a Json whose object keys come out in ascending byte order; used by
//    tool results and daemon routes;
//  - the direct form (to_direct / write_pretty): keys in declaration order; what the command line prints.
// Every key is always written; an absent optional value is null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace halvenor {

struct FileStat {
    std::string path;
    bool is_dir = false;
    bool is_file = false;
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;
    std::optional<std::string> hash;

    OrderedJson to_direct() const;
    Json to_value() const;
    // The record's object at column 0, no final newline.
    std::string write_pretty() const;
};

struct SnapshotMeta {
    std::string id;
    std::string name;
    std::uint64_t created_ms = 0;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;

    OrderedJson to_direct() const;
    Json to_value() const;
    std::string write_pretty() const;
};

struct DiffEntry {
    std::string path;
    std::string kind;
    std::string detail;

    OrderedJson to_direct() const;
    Json to_value() const;
};

// The eight capability flags, always in this order.
struct SessionPolicy {
    bool vfs_read = false;
    bool vfs_write = false;
    bool allow_net = false;
    bool allow_exec = false;
    bool allow_wasm = false;
    bool allow_snapshot = false;
    bool allow_memory = false;
    bool allow_adapters = false;

    static SessionPolicy all() { return {true, true, true, true, true, true, true, true}; }
    OrderedJson to_direct() const;
    Json to_value() const;
    friend bool operator==(const SessionPolicy&, const SessionPolicy&) = default;
};

struct SessionInfo {
    std::string id;
    std::string name;
    SessionPolicy caps;
    std::string workspace;

    OrderedJson to_direct() const;
    Json to_value() const;
};

enum class TaskStatus : std::uint8_t { Pending, Running, Succeeded, Failed, Cancelled };

const char* task_status_text(TaskStatus s);
inline bool is_terminal(TaskStatus s) { return s >= TaskStatus::Succeeded; }
inline bool is_failed_or_cancelled(TaskStatus s) { return s >= TaskStatus::Failed; }

struct TaskRecord {
    std::string id;
    std::string session_id;
    std::string name;
    std::int32_t priority = 0;
    std::vector<std::string> deps;
    Json payload;
    TaskStatus status = TaskStatus::Pending;
    std::optional<Json> result;
    std::optional<std::string> error;
    std::uint64_t created_ms = 0;
    std::optional<std::uint64_t> started_ms;
    std::optional<std::uint64_t> finished_ms;

    OrderedJson to_direct() const;
    Json to_value() const;
};

struct MemoryEntry {
    std::string namespace_;  // "namespace" in JSON
    std::string key;
    Json value;
    std::vector<std::string> tags;
    std::uint64_t created_ms = 0;
    std::uint64_t updated_ms = 0;
    std::optional<std::uint64_t> expires_ms;

    OrderedJson to_direct() const;
    Json to_value() const;
};

struct Event {
    std::string topic;
    Json payload;
    std::uint64_t timestamp_ms = 0;
    std::optional<std::string> source;

    OrderedJson to_direct() const;
    Json to_value() const;
};

struct WasmRunResult {
    std::string stdout_text;  // "stdout"
    std::string stderr_text;  // "stderr"
    std::int32_t exit_code = 0;
    std::uint64_t fuel_consumed = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> result;

    OrderedJson to_direct() const;
    Json to_value() const;
};

struct AdapterInfo {
    std::string id;
    std::string name;
    bool available = false;
    std::optional<std::string> binary;
    std::vector<std::string> tools;

    OrderedJson to_direct() const;
    Json to_value() const;
};

namespace records {

Json file_stats_to_value(const std::vector<FileStat>& list);
Json snapshot_metas_to_value(const std::vector<SnapshotMeta>& list);
Json diff_entries_to_value(const std::vector<DiffEntry>& list);
Json session_infos_to_value(const std::vector<SessionInfo>& list);
Json task_records_to_value(const std::vector<TaskRecord>& list);
Json memory_entries_to_value(const std::vector<MemoryEntry>& list);
Json adapter_infos_to_value(const std::vector<AdapterInfo>& list);
Json strings_to_value(const std::vector<std::string>& list);

// The whole indented text of a list of diff entries as a JSON array, no final newline.
std::string write_diff_list_pretty(const std::vector<DiffEntry>& list);
// Indented text of a list of records in the direct form, no final newline.
template <class R>
std::string write_list_pretty(const std::vector<R>& list) {
    OrderedJson array = OrderedJson::array();
    for (const auto& r : list) array.push_back(r.to_direct());
    return json_pretty(array);
}

}  // namespace records
}  // namespace halvenor
