#pragma once
// WasmRuntime: the one WebAssembly engine of a kernel and its compiled-module cache, shared by
// every session and thread. The cache maps the SHA-256 of the exact module bytes (64 lower-case
// hex characters) to a compiled module; it only grows until clear_cache(). Its mutex is held for
// a lookup, an insert or a clear, never while compiling or running. A run is synchronous: it
// occupies the calling thread until it ends, bounded by fuel and the deadline.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/records.h"
#include "wasm/engine.h"
#include "wasm/native.h"
#include "wasm/wasi.h"

namespace halvenor::wasm {

// An engine failure before it becomes a KernelError.
struct EngineError {
    enum class Kind { OutOfFuel, FuelDisabled, Other } kind = Kind::Other;
    std::string message;
};

// Out of fuel becomes FuelExhausted; everything else Wasm with the engine's message.
KernelError map_engine_error(const EngineError& e);

// The default entry: "_start", else "run", else "main", each only if it is an exported function;
// "main" when none is.
std::string pick_entry(const engine::Instance& instance);
std::string pick_entry(const engine::CompiledModule& module);

// Once the run's context is gone the pipe has one owner: its first min(length, cap) bytes.
// A pipe still shared yields nothing.
std::string take_pipe_output(std::shared_ptr<OutputPipe>& pipe, std::uint64_t cap);

// The fuel slice: min(max(budget / 20, 10000), max(budget, 1)).
std::uint64_t fuel_slice(std::uint64_t budget);

struct CallOutcome {
    Result<std::optional<std::string>> value;
    std::uint64_t spent = 0;  // instructions the call ran, over all slices
};

// When a run must end, and the time-out it came from (for the error's text).
struct RunDeadline {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
    std::uint64_t timeout_ms = 0;
};

// Drives the prepared call (the start function or an entry) in fuel slices of at most
// fuel_slice(budget), checking the deadline at every hand-back. `fuel` is what is left of the
// budget when the call begins; the call never spends more than that. A proc_exit ends the call:
// status 0 as a success without a value.
CallOutcome drive_call(engine::Instance& instance, const WasiContext& wasi, const RunDeadline& deadline,
                       std::uint64_t budget, std::uint64_t fuel);

class WasmRuntime {
  public:
    // The interpreter alone.
    WasmRuntime();
    // The interpreter, and the compiled tier for modules that run again (see native.h).
    explicit WasmRuntime(NativeOptions native);

    // One run from module bytes to a record. `read_only` opens the workspace for reading only;
    // `source` names the file the module came from in text syntax errors (empty: given inline).
    Result<WasmRunResult> run(std::span<const std::uint8_t> module, const std::filesystem::path& workspace,
                              const std::vector<std::string>& args, std::string_view stdin_bytes,
                              const WasmLimits& limits, const std::optional<std::string>& func,
                              const std::vector<std::int32_t>& func_args, bool read_only = false,
                              std::string_view source = {}) const;

    // Empties the in-memory caches (interpreted and compiled); the disk cache stays.
    void clear_cache();
    std::size_t cache_size() const;
    // Modules compiled so far (cache misses), for tests and benchmarks.
    std::uint64_t compiles() const;
    // Runs the compiled tier carried out, and objects it built (tests and benchmarks).
    std::uint64_t native_runs() const { return native_runs_.load(); }
    std::uint64_t native_compiles() const { return native_ ? native_->compiles() : 0; }
    // Blocks until no compile is in flight.
    void wait_for_compiles() const;

  private:
    Result<std::shared_ptr<const engine::CompiledModule>> compiled(const std::string& key,
                                                                   std::span<const std::uint8_t> module,
                                                                   std::string_view source) const;

    std::unique_ptr<NativeTier> native_;
    mutable std::atomic<std::uint64_t> native_runs_{0};

    mutable std::mutex mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<const engine::CompiledModule>> modules_;
    mutable std::uint64_t compiles_ = 0;
};

}  // namespace halvenor::wasm
