#pragma once
// The compiled tier: modules translated to C (engine/aot), compiled by the system's C compiler into
// shared objects, cached on disk and loaded into the process. A module's first run never waits for
// a compiler: it is interpreted, and its compile then runs on the blocking pool, as a child process
// under CPU, memory and wall-clock limits; later runs of the module use the object. An
// object already on disk is loaded on the run's path (loading is not compiling). A module that
// does not translate or compile, or a host without a compiler, simply stays interpreted.
//
// Objects live in one directory (0700) as <module sha256>-<compiler identity>.so (0600), beside a
// .sha256 file holding the object's own digest; both are renamed into place once complete. An
// object is loaded only after its owner, mode and digest check out and, once loaded, it must name
// the module and compiler it was asked for; a damaged or foreign object is removed and rebuilt.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "wasm/aot.h"
#include "wasm/engine.h"

namespace halvenor::wasm {

struct NativeOptions {
    std::filesystem::path cache_dir;  // created 0700 when missing
    std::string compiler = "cc";      // a bare name looked up on PATH, or a path
    std::chrono::seconds compile_timeout{60};
    std::uint64_t compile_memory_bytes = 2ull << 30;
};

// A loaded object: its entry points, exports and the host functions its imports resolve to.
class NativeModule {
  public:
    struct Api;
    ~NativeModule();
    NativeModule(const NativeModule&) = delete;
    NativeModule& operator=(const NativeModule&) = delete;

    // The callable export of that name, if the object has one.
    const engine::CompiledExport* find_export(const std::string& name) const;
    const Api& api() const { return *api_; }
    const std::vector<const engine::HostImport*>& imports() const { return imports_; }

    static std::unique_ptr<NativeModule> load(const std::filesystem::path& object, const std::string& identity,
                                              std::string* why);

  private:
    NativeModule() = default;
    void* handle_ = nullptr;
    std::unique_ptr<Api> api_;
    std::vector<engine::CompiledExport> exports_;
    std::vector<const engine::HostImport*> imports_;
};

class NativeTier {
  public:
    explicit NativeTier(NativeOptions options);
    ~NativeTier();  // waits for compiles in flight
    NativeTier(const NativeTier&) = delete;
    NativeTier& operator=(const NativeTier&) = delete;

    // The object for the module with this key, from memory or else from disk; null when there is
    // none yet.
    std::shared_ptr<const NativeModule> find(const std::string& key);
    // Starts the module's compile on the blocking pool unless it is built, being built or known
    // not to build. The runner asks once its interpreted run is over, so the two never compete.
    void request(const std::string& key, const std::shared_ptr<const engine::CompiledModule>& module);
    // Drops the in-memory objects (runs holding one keep it); the disk cache stays.
    void clear();
    // Blocks until no compile is in flight (tests, benchmarks, the end of a command).
    void wait_idle();

    std::uint64_t compiles() const { return compiles_.load(); }
    const std::filesystem::path& cache_dir() const { return options_.cache_dir; }
    // Where the compiled object of `key` lives (tests).
    std::filesystem::path object_path(const std::string& key);

  private:
    struct Entry {
        std::shared_ptr<const NativeModule> module;
        bool failed = false;
        bool compiling = false;
    };

    const std::string& identity();  // the compiler's, empty without a compiler
    void compile(std::string key, std::shared_ptr<const engine::CompiledModule> module);
    std::shared_ptr<const NativeModule> load_from_disk(const std::string& key);

    NativeOptions options_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t in_flight_ = 0;
    std::optional<std::string> identity_;
    std::string compiler_path_;
    std::atomic<std::uint64_t> compiles_{0};
    std::once_flag swept_;  // stale build directories, once per tier
};

// Raises *flag once `deadline` has passed, from one watchdog thread shared by every run.
class DeadlineTicket {
  public:
    DeadlineTicket(std::chrono::steady_clock::time_point deadline, volatile std::uint32_t* flag);
    ~DeadlineTicket();
    DeadlineTicket(const DeadlineTicket&) = delete;
    DeadlineTicket& operator=(const DeadlineTicket&) = delete;

  private:
    std::uint64_t id_;
};

// Runs fn on the calling thread, on a stack of `stack_bytes` of its own (reserved, committed as
// used, freed after); false when no such stack could be made (fn did not run). An exception fn
// throws comes out here.
bool run_on_large_stack(std::size_t stack_bytes, void (*fn)(void*), void* arg);

}  // namespace halvenor::wasm
