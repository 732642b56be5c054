#pragma once
// The kernel: the one object every front end and service reaches. It owns the configuration, the
// session registry, the shared-memory store, the HTTP client, the scheduler and the run-time policy
// copies. Its own locks (sessions, the two policies, the boot durations) are reader-writer locks;
// none is held while another is taken, across file-system work, or across an await.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/records.h"

namespace halvenor::vfs {
class Vfs;
}
namespace halvenor::memory {
class MemoryStore;
}
namespace halvenor::scheduler {
class Scheduler;
}
namespace halvenor::http_tool {
class HttpClient;
struct FetchRequest;
struct HttpFetchResult;
}  // namespace halvenor::http_tool
namespace halvenor::wasm {
class WasmRuntime;
}
namespace halvenor {
struct NativeRunResult;
struct AdapterRunResult;
}  // namespace halvenor
namespace halvenor::adapters {
struct AdapterRegistry;
}

namespace halvenor::kernel {

enum class Capability : std::uint8_t {
    VfsRead,
    VfsWrite,
    AllowNet,
    AllowExec,
    AllowWasm,
    AllowSnapshot,
    AllowMemory,
    AllowAdapters,
};
// The flag's name as it appears in SessionPolicy, messages and JSON.
const char* capability_name(Capability cap);
bool has_capability(const SessionPolicy& policy, Capability cap);

// A copy shares the workspace file system.
struct Session {
    std::string id;
    std::string name;
    SessionPolicy policy;
    std::shared_ptr<vfs::Vfs> vfs;
};

SessionInfo session_info(const Session& s);
// The session's directory name: every character other than an ASCII letter, digit or '-' becomes '_'.
std::string session_dir_name(const std::string& id);

class Kernel : public std::enable_shared_from_this<Kernel> {
  public:
    // Boots a kernel and starts its scheduler workers on the calling coroutine's executor.
    static boost::asio::awaitable<Result<std::shared_ptr<Kernel>>> open(KernelConfig config);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    const KernelConfig& config() const { return config_; }
    std::uint64_t boot_ms() const;
    std::uint64_t boot_us() const;
    NativePolicy native_policy() const;
    NetworkPolicy network_policy() const;
    const std::shared_ptr<http_tool::HttpClient>& fetch_client() const { return fetch_client_; }
    memory::MemoryStore& memory() { return *memory_; }

    // Sessions and the capability gate.
    Result<Session> session(const std::string& id) const;
    // Looks the session up, then tests one flag; only then may an operation touch anything.
    Result<Session> gate(const std::string& id, Capability cap) const;
    Result<SessionInfo> session_create(std::optional<std::string> id, std::string name, SessionPolicy policy);
    Result<SessionInfo> session_get_or_create(const std::string& id);
    std::vector<SessionInfo> session_list() const;

    // Tasks, kept by the scheduler. Submit looks the session up; a kind that touches the workspace
    // or the shared memory runs the task's session's gate when it runs.
    Result<TaskRecord> task_submit(const std::string& session_id, std::string name, std::int32_t priority,
                                   std::vector<std::string> deps, Json payload);
    Result<TaskRecord> task_status(const std::string& id) const;
    Result<TaskRecord> task_cancel(const std::string& id);
    std::vector<TaskRecord> task_list(const std::optional<std::string>& session_id) const;
    boost::asio::awaitable<Result<TaskRecord>> task_wait(std::string id, std::uint64_t timeout_ms) const;
    // Starts the configured number of workers (at least one) on the calling coroutine's executor;
    // each holds the kernel while it runs.
    static boost::asio::awaitable<void> start_workers(std::shared_ptr<Kernel> kernel);

    // Shared memory and events (gated by allow_memory).
    Result<MemoryEntry> memory_set(const std::string& session_id, const std::string& ns, const std::string& key,
                                   Json value, std::vector<std::string> tags, std::optional<std::uint64_t> ttl_ms);
    Result<MemoryEntry> memory_get(const std::string& session_id, const std::string& ns, const std::string& key);
    Result<bool> memory_delete(const std::string& session_id, const std::string& ns, const std::string& key);
    Result<std::vector<MemoryEntry>> memory_search(const std::string& session_id, const std::optional<std::string>& ns,
                                                   const std::optional<std::string>& query,
                                                   const std::optional<std::string>& tag);
    Result<Event> memory_publish(const std::string& session_id, std::string topic, Json payload);
    // The same for the runtime's threads: a change is answered once the commit that holds it is
    // durable, and no thread waits for the file meanwhile (get and search may remove expired entries).
    boost::asio::awaitable<Result<MemoryEntry>> memory_set_async(std::string session_id, std::string ns,
                                                                 std::string key, Json value,
                                                                 std::vector<std::string> tags,
                                                                 std::optional<std::uint64_t> ttl_ms);
    boost::asio::awaitable<Result<MemoryEntry>> memory_get_async(std::string session_id, std::string ns,
                                                                 std::string key);
    boost::asio::awaitable<Result<bool>> memory_delete_async(std::string session_id, std::string ns, std::string key);
    boost::asio::awaitable<Result<std::vector<MemoryEntry>>> memory_search_async(std::string session_id,
                                                                                 std::optional<std::string> ns,
                                                                                 std::optional<std::string> query,
                                                                                 std::optional<std::string> tag);

    // Workspace files and snapshots. Synchronous and blocking: coroutines offload them. Each runs
    // the capability gate first. File contents are bytes carried in std::string (not necessarily UTF-8).
    Result<std::string> vfs_read(const std::string& session_id, const std::string& path);
    Result<void> vfs_write(const std::string& session_id, const std::string& path, std::string_view content);
    Result<void> vfs_append(const std::string& session_id, const std::string& path, std::string_view content);
    Result<void> vfs_delete(const std::string& session_id, const std::string& path);
    // Callers pass "." when the user named no directory.
    Result<std::vector<FileStat>> vfs_list(const std::string& session_id, const std::string& path);
    Result<FileStat> vfs_stat(const std::string& session_id, const std::string& path);
    // The positional line diff of two workspace files; a side that cannot be read counts as empty.
    Result<std::string> vfs_diff(const std::string& session_id, const std::string& left, const std::string& right);
    Result<std::vector<std::string>> vfs_glob(const std::string& session_id, const std::string& pattern);
    // Callers pass "**" when the user gave no pattern.
    Result<std::vector<DiffEntry>> vfs_search(const std::string& session_id, const std::string& pattern,
                                              const std::optional<std::string>& query);
    Result<SnapshotMeta> snapshot_create(const std::string& session_id, const std::optional<std::string>& name);
    Result<std::vector<SnapshotMeta>> snapshot_list(const std::string& session_id);
    // right: a snapshot id or name, or "WORKSPACE" / "." for the live workspace.
    Result<std::vector<DiffEntry>> snapshot_diff(const std::string& session_id, const std::string& left,
                                                 const std::string& right);
    Result<SnapshotMeta> snapshot_rollback(const std::string& session_id, const std::string& key);

    // ---- HTTP fetch (the fetch tool's gate; declared types in http_tool/fetch.h) ----
    // Looks the session up, tests allow_net, copies the run-time network policy under its read
    // lock, then fetches with the kernel's one HTTP client. No lock is held across the network.
    boost::asio::awaitable<Result<http_tool::HttpFetchResult>> http_fetch(std::string session_id,
                                                                          http_tool::FetchRequest request);

    // Execution (gated by allow_wasm and allow_exec). wasm_run is synchronous and occupies the
    // calling thread until the run ends (fuel and deadline bound it); native_run only awaits.
    // Per-call fuel and timeout_ms are capped at 100 times the configured limits. `source` names the
    // module's file in text syntax errors (empty when the text was given inline).
    Result<WasmRunResult> wasm_run(const std::string& session_id, std::span<const std::uint8_t> module,
                                   const std::vector<std::string>& args, std::string_view stdin_bytes,
                                   const std::optional<std::string>& func, const std::vector<std::int32_t>& func_args,
                                   std::optional<std::uint64_t> fuel, std::optional<std::uint64_t> timeout_ms,
                                   std::string_view source = {});
    boost::asio::awaitable<Result<NativeRunResult>> native_run(std::string session_id, std::string program,
                                                               std::vector<std::string> args,
                                                               std::optional<std::uint64_t> timeout_ms);
    wasm::WasmRuntime& wasm() { return *wasm_; }

    // ---- Host adapters (adapter_ops.cpp) ----
    // The registry is built once at boot and only read afterwards, under adapters_mutex_.
    // The discovery report; it holds the read lock while it searches. Never fails.
    std::vector<AdapterInfo> adapters_list() const;
    // A copy of the registry, taken under the read lock.
    adapters::AdapterRegistry adapter_registry() const;
    // The gate (allow_adapters, allow_exec, then vfs_read or vfs_write, vfs_read again when the call
    // stages workspace files, allow_snapshot when a snapshot is asked for), then the tool runner on
    // the session's Vfs and a copy of the registry.
    boost::asio::awaitable<Result<AdapterRunResult>> adapter_run(std::string session_id, std::string tool, Json args);

  private:
    explicit Kernel(KernelConfig config);
    // Makes the session's directories, claiming the session directory for this id.
    Result<Session> build_session(const std::string& id, std::string name, SessionPolicy policy) const;

    KernelConfig config_;
    std::unique_ptr<memory::MemoryStore> memory_;
    std::shared_ptr<http_tool::HttpClient> fetch_client_;
    std::shared_ptr<scheduler::Scheduler> scheduler_;
    std::shared_ptr<wasm::WasmRuntime> wasm_;

    mutable std::shared_mutex sessions_mutex_;
    std::unordered_map<std::string, Session> sessions_;
    mutable std::shared_mutex native_mutex_;
    NativePolicy native_policy_;
    mutable std::shared_mutex network_mutex_;
    NetworkPolicy network_policy_;
    mutable std::shared_mutex adapters_mutex_;
    std::unique_ptr<adapters::AdapterRegistry> adapters_;
    mutable std::shared_mutex boot_mutex_;
    std::uint64_t boot_ms_ = 0;
    std::uint64_t boot_us_ = 0;
};

}  // namespace halvenor::kernel
