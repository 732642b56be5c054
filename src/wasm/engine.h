#pragma once
// The WebAssembly engine behind a plain header: compiled modules, one instance per store, and a
// resumable call that runs a counted number of interpreter instructions at a time. One fuel unit
// is one interpreter instruction. The engine's own headers compile only as C++17, so nothing here
// includes them and this header stays valid C++17.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::wasm::engine {

// The guest's linear memory as a host function sees it during one call; empty when the module
// exports no "memory".
struct GuestMemory {
    std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

// A host function: arguments widened to 64 bits, at most one i32 result. Returning false fails the
// guest's call with *failure as its message (the guest cannot continue).
using HostFn = bool (*)(void* ctx, GuestMemory memory, const std::uint64_t* args, std::uint32_t* result,
                        std::string* failure);

struct HostImport {
    const char* module;
    const char* name;
    const char* params;   // one letter per parameter: 'i' i32, 'I' i64
    const char* results;  // "" or "i"
    HostFn fn;
};

struct CompiledModule;  // store-independent: safe to share between threads and runs

struct CompileOutcome {
    std::shared_ptr<const CompiledModule> module;  // null on failure
    std::string error;
};

// A binary module, validated. Multi-memory is enabled so that up to four memories validate.
// Neither compiling nor running throws: an allocation that fails is a failure of that module or run.
CompileOutcome compile_binary(const std::uint8_t* data, std::size_t size);
// WebAssembly text (already known to be UTF-8), assembled, then compiled as a binary. Syntax
// errors name `source`, the file the text came from ("module.wat" when empty: text given inline).
CompileOutcome compile_text(const std::uint8_t* data, std::size_t size, std::string_view source = {});

// What one instance may hold, so that a run's memory stays within a small multiple of the memory
// cap: memories at most 4 x max_memory_bytes; tables at most 16 x 65,536 elements of 8 bytes
// (8 MiB); the value stack at most 1 Mi values of 16 bytes (16 MiB), checked as the guest runs.
// A module that declares more is refused at instantiation; table growth beyond the element cap
// yields -1, as a refused memory growth does.
struct InstanceLimits {
    std::uint64_t max_memory_bytes = 0;
    std::uint32_t max_tables = 16;
    std::uint32_t max_memories = 4;
    std::uint32_t max_table_elements = 65536;
    std::uint32_t max_function_locals = 50000;
    std::uint32_t max_stack_values = 1u << 20;
};

enum class ExportKind { Missing, Func, Other };

// The same questions an Instance answers, asked of the module before any instance exists.
ExportKind export_kind(const CompiledModule& module, const std::string& name);
bool export_signature(const CompiledModule& module, const std::string& name, std::string* params,
                      std::size_t* result_count);
// Why an instance of the module would break the limits (tables, memories, table elements,
// locals); empty when it would not. Both tiers refuse with these texts.
std::string check_limits(const CompiledModule& module, const InstanceLimits& limits);
// A number's debug text by kind ('i' I32, 'I' I64, 'f' F32, 'F' F64) from its bits.
std::string number_text(char kind, std::uint64_t bits);

enum class State {
    Finished,     // the call returned; results() holds its values
    OutOfFuel,    // the fuel given ran out; run() may be called again
    Paused,       // the deadline passed before the fuel ran out; run() may be called again
    HostFailure,  // a host function failed; failure() holds its message
    Trap,         // a trap or another engine error; failure() holds its message
};

class Instance {
  public:
    struct Impl;

    // Builds a store and instantiates the module against the host imports, without running its
    // start function (run_start() does that). Returns null with *error set on failure.
    static std::unique_ptr<Instance> create(std::shared_ptr<const CompiledModule> module, const InstanceLimits& limits,
                                            const HostImport* imports, std::size_t import_count, void* host_ctx,
                                            std::string* error);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    ExportKind export_kind(const std::string& name) const;
    // The parameter kinds of an exported function ('i' i32, 'I' i64, 'f' f32, 'F' f64, 'v' v128,
    // 'r' reference) and its result count; false when name is not an exported function.
    bool export_signature(const std::string& name, std::string* params, std::size_t* result_count) const;

    // Prepares a call of the module's start function; false when it has none.
    bool begin_start();
    // Prepares a call of an exported function with i32 arguments (checked by the caller).
    bool begin_call(const std::string& name, const std::vector<std::int32_t>& args, std::string* error);
    // Runs at most `fuel` instructions of the prepared call and reports how many ran. With a
    // deadline (steady-clock nanoseconds; 0 for none) it also hands back soon after the deadline.
    State run(std::uint64_t fuel, std::int64_t deadline_ns, std::uint64_t* used);

    const std::string& failure() const;
    // The finished call's values as debug text: I32(7), I64(-2), F32(1.5), ...
    std::vector<std::string> result_texts() const;

  private:
    explicit Instance(std::unique_ptr<Impl> impl);
    static std::unique_ptr<Instance> instantiate(std::shared_ptr<const CompiledModule> module,
                                                 const InstanceLimits& limits, const HostImport* imports,
                                                 std::size_t import_count, void* host_ctx, std::string* error);
    State step(std::uint64_t fuel, std::int64_t deadline_ns, std::uint64_t* used);
    std::unique_ptr<Impl> impl_;
};

// The engine's version text, and whether its interpreter loop behaves as the stepping relies on
// (instruction counts of a known function). Fails loudly after an engine upgrade.
const char* engine_version();
bool stepping_self_check(std::string* why);

}  // namespace halvenor::wasm::engine
