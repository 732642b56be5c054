// One WebAssembly run: hash, cache or compile, WASI context, instance, then the start function and
// the entry, each in fuel slices under the one deadline. fuel_consumed never exceeds the budget:
// the entry starts from the fuel the start function left, and each slice charges what it really ran.
#include "wasm/runtime.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/sha256.h"
#include "platform/utf8.h"
#include "wasm/native_api.h"

namespace halvenor::wasm {

namespace {

using clock = std::chrono::steady_clock;

// Zero is the engine's value for no deadline, so the clock's maximum must not be passed on as a
// number.
std::int64_t steady_ns(clock::time_point t) {
    if (t == clock::time_point::max()) return 0;  // no deadline
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Fuel exhaustion keeps its own error because run treats kinds differently: Wasm errors become a
// record with exit code 1, others are returned as errors.
KernelError map_engine_error(const EngineError& e) {
    if (e.kind == EngineError::Kind::OutOfFuel) return KernelError::fuel_exhausted();
    return KernelError::wasm(e.message);
}

// The first exported function of the two wins. "main" is returned unchecked, so the caller must
// still test that it is an exported function.
std::string pick_entry(const engine::Instance& instance) {
    for (const char* name : {"_start", "run"})
        if (instance.export_kind(name) == engine::ExportKind::Func) return name;
    return "main";
}

// The same choice made from the module alone, needed before an instance exists to decide which
// tier takes the run.
std::string pick_entry(const engine::CompiledModule& module) {
    for (const char* name : {"_start", "run"})
        if (engine::export_kind(module, name) == engine::ExportKind::Func) return name;
    return "main";
}

// Empties the pipe only when this is its last owner, since another holder could still be writing.
// Otherwise, or for a null pipe, the result is empty.
std::string take_pipe_output(std::shared_ptr<OutputPipe>& pipe, std::uint64_t cap) {
    if (!pipe || pipe.use_count() != 1) return {};
    std::string bytes = std::move(pipe->kept);
    if (bytes.size() > cap) bytes.resize(cap);
    return bytes;
}

// A twentieth of the budget, at least 10000, but no more than the budget and never 0. A budget of
// 1,000,000 gives 50,000, 100,000 gives 10,000, 3,000 gives 3,000 and 0 gives 1.
std::uint64_t fuel_slice(std::uint64_t budget) {
    return std::min(std::max<std::uint64_t>(budget / 20, 10000), std::max<std::uint64_t>(budget, 1));
}

// Runs the call already begun on the instance until it finishes, fails or runs out. budget only
// sizes the slices; fuel is what this call may spend. With 25,000 fuel and slices of 10,000 it
// runs 10,000, 10,000 and 5,000.
CallOutcome drive_call(engine::Instance& instance, const WasiContext& wasi, const RunDeadline& deadline,
                       std::uint64_t budget, std::uint64_t fuel) {
    CallOutcome out;
    auto failed = [&](KernelError e) {
        out.value = std::unexpected(std::move(e));
        return out;
    };
    auto past = [&] { return clock::now() > deadline.at; };
    const std::uint64_t slice = fuel_slice(budget);
    std::uint64_t remaining = fuel;
    std::uint64_t in_store = std::min(fuel, slice);
    const std::int64_t deadline_ns = steady_ns(deadline.at);
    for (;;) {
        std::uint64_t used = 0;
        // Without fuel the instance is not entered at all; the call goes straight to fuel
        // exhaustion below.
        const engine::State state = in_store == 0 ? engine::State::OutOfFuel : instance.run(in_store, deadline_ns, &used);
        out.spent += used;
        // Tested before the state, so a call that finishes after the deadline is still reported as
        // a time-out.
        if (past()) return failed(KernelError::timeout(deadline.timeout_ms));
        switch (state) {
            case engine::State::Finished: {
                const auto texts = instance.result_texts();
                if (texts.empty()) {
                    out.value = std::optional<std::string>();
                    return out;
                }
                std::string joined;
                // Several results are joined by commas: 3 and 4 give "3,4".
                for (const auto& t : texts) joined += (joined.empty() ? "" : ",") + t;
                out.value = std::optional<std::string>(std::move(joined));
                return out;
            }
            case engine::State::HostFailure:
                // proc_exit reaches this point as a host failure, so a recorded exit status is
                // looked at first. Status 0 is a success without a result.
                if (const auto status = wasi.exit_status()) {
                    if (*status == 0) {
                        out.value = std::optional<std::string>();
                        return out;
                    }
                    return failed(KernelError::wasm("wasm exited with status " + std::to_string(*status)));
                }
                return failed(KernelError::wasm(instance.failure()));
            case engine::State::Trap:
                return failed(map_engine_error({EngineError::Kind::Other, instance.failure()}));
            case engine::State::OutOfFuel:
            case engine::State::Paused: {
                // At least 1, so a slice that reports no use still brings the loop nearer its end.
                const std::uint64_t charge = std::max<std::uint64_t>(used, 1);
                remaining = remaining > charge ? remaining - charge : 0;
                if (remaining == 0) return failed(KernelError::fuel_exhausted());
                in_store = std::min(remaining, slice);
                break;
            }
        }
    }
}

namespace {

std::string missing_entry_text(const std::string& name) {
    return "module does not export '" + name + "', '_start', 'run', or 'main'";
}

// Arguments arrive as 32-bit integers, so the signature must be all 'i' and of the same length.
// "ii" takes two arguments; "iI" is refused for any.
std::optional<KernelError> check_params(const std::string& name, const std::string& params,
                                        const std::vector<std::int32_t>& args) {
    if (params.size() != args.size() || params.find_first_not_of('i') != std::string::npos)
        return KernelError::invalid_argument("export " + name + " expects " + std::to_string(params.size()) +
                                             " params");
    return std::nullopt;
}

// Every compiled run switches to a stack of its own with this much room, of which the guest may use
// all but a margin for the host functions it calls (the stack floor traps before that).
constexpr std::size_t kNativeStack = std::size_t(256) << 20;
// 256 MiB less 4 MiB leaves the guest 252 MiB.
constexpr std::uint64_t kNativeStackForGuest = kNativeStack - (std::size_t(4) << 20);

// The context the object hands back with each host call. It lives in go's frame, so it lasts as
// long as the run; failure carries a host function's error text to outcome.
struct HostBridge {
    const NativeModule* module;
    void* wasi;
    std::string failure;
};

extern "C" int native_host_call(void* ctx, std::uint32_t index, const std::uint64_t* args, std::uint32_t* result,
                                std::uint8_t* memory, std::uint64_t memory_size) {
    // Catches here because an exception should not unwind through the object's C frames. An index
    // beyond imports_ throws from at and becomes a failure in the same way.
    auto* bridge = static_cast<HostBridge*>(ctx);
    try {
        const engine::HostImport* host = bridge->module->imports().at(index);
        return host->fn(bridge->wasi, engine::GuestMemory{memory, memory_size}, args, result, &bridge->failure) ? 0
                                                                                                                : 1;
    } catch (const std::exception& e) {
        bridge->failure = e.what();
        return 1;
    }
}

// One compiled run from instantiation to the entry's outcome, with the outcomes drive_call gives
// the interpreter: the start function and the entry share the budget and the deadline; a start
// function's trap fails the run, its proc_exit ends it.
struct NativeRun {
    const NativeModule& module;
    const engine::CompiledModule& compiled;
    WasiContext& wasi;
    const std::string& name;
    const std::vector<std::int32_t>& args;
    const RunDeadline& deadline;
    std::uint64_t budget;
    std::uint64_t memory_cap;

    // Kept apart from call because run returns a setup error directly, while an entry's Wasm error
    // becomes a record with exit code 1.
    Result<void> setup;  // a failure before the entry's outcome: returned as it is
    CallOutcome call;

    // The outcome of one compiled call from its trap code, as drive_call reports it.
    void outcome(int rc, const NativeModule::Api& api, void* run, const HostBridge& bridge, char result_kind,
                 std::uint64_t bits) {
        auto failed = [&](KernelError e) { call.value = std::unexpected(std::move(e)); };
        // The clock is tested before the code, so a late success is a time-out here as in
        // drive_call. The stop code covers a run the watchdog's flag interrupted.
        if (platform::mono_now() > deadline.at || rc == kNativeTrapStop)
            return failed(KernelError::timeout(deadline.timeout_ms));
        switch (rc) {
            case 0:
                // A zero kind means there is no value to show, as for a start function or an entry
                // without a result.
                if (result_kind) call.value = std::optional<std::string>(engine::number_text(result_kind, bits));
                else call.value = std::optional<std::string>();
                return;
            case kNativeTrapFuel:
                return failed(KernelError::fuel_exhausted());
            case kNativeTrapHost:
                // As in drive_call, a recorded exit status explains the host failure before its
                // text does.
                if (const auto status = wasi.exit_status()) {
                    if (*status == 0) call.value = std::optional<std::string>();
                    else failed(KernelError::wasm("wasm exited with status " + std::to_string(*status)));
                    return;
                }
                return failed(KernelError::wasm(bridge.failure));
            default:
                return failed(KernelError::wasm(api.trap_text(run)));
        }
    }

    void go() {
        const auto& api = module.api();
        // Allocated in max_align_t units so the object's run state is aligned for any ordinary
        // type. The size rounds up: 100 bytes in 32-byte units take 4, or 128 bytes.
        std::unique_ptr<std::max_align_t[]> storage(
            new std::max_align_t[(api.run_size() + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)]);
        void* run = storage.get();
        HostBridge bridge{&module, &wasi, {}};
        // Bytes to 64 KiB pages: 64 MiB gives 1024. The cap of 65535 pages keeps the memory's size
        // in bytes below 2^32.
        const auto cap_pages = static_cast<std::uint32_t>(std::min<std::uint64_t>(memory_cap / 65536, 65535));
        struct Free {
            const NativeModule::Api& api;
            void* run;
            ~Free() { api.free(run); }
        };
        int rc = api.instantiate(run, native_host_call, &bridge, cap_pages, kNativeStackForGuest);
        // Covers a failed instantiate too. Locals are destroyed in reverse, so the ticket below is
        // disarmed before the run holding its flag is freed, and storage goes last.
        Free release{api, run};
        if (rc != 0) {
            setup = fail(KernelError::wasm(api.trap_text(run)));
            return;
        }
        DeadlineTicket ticket(deadline.at, api.stop_flag(run));
        std::uint64_t fuel = budget;
        // fuel goes in as the budget and comes back as what is left, which the entry then starts
        // with.
        rc = api.start(run, &fuel, kNativeStackForGuest);
        const std::uint64_t spent_in_start = budget - std::min(fuel, budget);
        outcome(rc, api, run, bridge, 0, 0);
        call.spent = spent_in_start;
        // call already holds the outcome: success for status 0, otherwise an error that run
        // records.
        if (wasi.exit_status()) return;  // a proc_exit in the start function ends the run
        if (!call.value) {
            setup = fail(call.value.error());
            return;
        }
        // Checked only after the start function, as on the interpreter's path, so its effects and
        // its own errors come first.
        if (engine::export_kind(compiled, name) != engine::ExportKind::Func) {
            setup = fail(KernelError::wasm(missing_entry_text(name)));
            return;
        }
        std::string params;
        std::size_t result_count = 0;
        engine::export_signature(compiled, name, &params, &result_count);
        if (auto bad = check_params(name, params, args)) {
            setup = fail(std::move(*bad));
            return;
        }
        // Not null here: run takes this path for a function entry only when find_export has found
        // it.
        const engine::CompiledExport* entry = module.find_export(name);
        // At least one slot, so the pointer passed on is valid even without arguments.
        std::vector<std::uint64_t> wide(std::max<std::size_t>(args.size(), 1));
        // Goes through uint32_t so the upper half is zero: -1 becomes 0x00000000FFFFFFFF, not a
        // sign-extended 64-bit value.
        for (std::size_t i = 0; i < args.size(); ++i) wide[i] = static_cast<std::uint32_t>(args[i]);
        std::uint64_t left = fuel, bits = 0;
        rc = api.call(run, entry->index, wide.data(), &bits, &left, kNativeStackForGuest);
        outcome(rc, api, run, bridge, entry->result, bits);
        // With a budget of 1000, a start function that leaves 900 and an entry that leaves 250,
        // this is 100 + 650 = 750.
        call.spent = spent_in_start + (fuel - std::min(left, fuel));
    }
};

}  // namespace

// native_ stays null, so all runs are interpreted and no compile is requested.
WasmRuntime::WasmRuntime() = default;

WasmRuntime::WasmRuntime(NativeOptions native) : native_(std::make_unique<NativeTier>(std::move(native))) {}

void WasmRuntime::wait_for_compiles() const {
    if (native_) native_->wait_idle();
}

// Runs in progress keep their modules through shared pointers. The tier takes its own mutex under
// this one; it knows nothing of this class, so the order cannot reverse.
void WasmRuntime::clear_cache() {
    std::lock_guard lock(mutex_);
    modules_.clear();
    if (native_) native_->clear();
}

std::size_t WasmRuntime::cache_size() const {
    std::lock_guard lock(mutex_);
    return modules_.size();
}

// Counts modules compiled for the engine, not the shared objects NativeTier builds.
std::uint64_t WasmRuntime::compiles() const {
    std::lock_guard lock(mutex_);
    return compiles_;
}

// The lock is released while compiling, so a long compile does not hold up other runs. Two runs of
// a new module may therefore both compile it; the later one replaces the cached entry and both
// results stay usable.
Result<std::shared_ptr<const engine::CompiledModule>> WasmRuntime::compiled(const std::string& key,
                                                                           std::span<const std::uint8_t> module,
                                                                           std::string_view source) const {
    {
        std::lock_guard lock(mutex_);
        if (auto it = modules_.find(key); it != modules_.end()) return it->second;
    }
    static constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
    engine::CompileOutcome c;
    // The magic selects the binary reader. Anything else, input under four bytes included, is
    // taken as text and must be valid UTF-8.
    if (module.size() >= 4 && std::equal(kMagic, kMagic + 4, module.begin())) {
        c = engine::compile_binary(module.data(), module.size());
    } else {
        const std::string_view text(reinterpret_cast<const char*>(module.data()), module.size());
        if (!platform::is_valid_utf8(text)) return fail(KernelError::wasm("input bytes aren't valid utf-8"));
        c = engine::compile_text(module.data(), module.size(), source);
    }
    if (!c.module) return fail(map_engine_error({EngineError::Kind::Other, c.error}));
    std::lock_guard lock(mutex_);
    ++compiles_;
    modules_[key] = c.module;
    return c.module;
}

Result<WasmRunResult> WasmRuntime::run(std::span<const std::uint8_t> module, const std::filesystem::path& workspace,
                                       const std::vector<std::string>& args, std::string_view stdin_bytes,
                                       const WasmLimits& limits, const std::optional<std::string>& func,
                                       const std::vector<std::int32_t>& func_args, bool read_only,
                                       std::string_view source) const {
    // Taken before hashing and compiling, so both count towards the deadline and the reported
    // duration.
    const auto start = clock::now();
    // The deadline holds from the first instruction, the start function's included.
    const std::uint64_t timeout_ms = std::max<std::uint64_t>(limits.timeout_ms, 1);
    const RunDeadline deadline{platform::deadline_after(start, timeout_ms), timeout_ms};

    const std::string key = platform::sha256_hex({reinterpret_cast<const char*>(module.data()), module.size()});
    auto compiled_module = compiled(key, module, source);
    if (!compiled_module) return fail(compiled_module.error());
    // May load an object from disk on this path but does not build one; null means this run is
    // interpreted.
    std::shared_ptr<const NativeModule> native = native_ ? native_->find(key) : nullptr;
    // An interpreted run asks for the compile when it is over, on every way out.
    struct RequestCompile {
        NativeTier* tier;
        const std::string& key;
        const std::shared_ptr<const engine::CompiledModule>& module;
        // Runs when run returns. The key and module it refers to are declared earlier, so they
        // still exist then. A null tier, for a native run or a runtime without one, requests
        // nothing.
        ~RequestCompile() {
            if (tier) tier->request(key, module);
        }
    } request_compile{native ? nullptr : native_.get(), key, *compiled_module};

    auto out = std::make_shared<OutputPipe>(limits.max_output_bytes);
    auto err = std::make_shared<OutputPipe>(limits.max_output_bytes);

    WasiOptions options;
    options.args.push_back("halvenor-wasm");
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdin_bytes = std::string(stdin_bytes);
    options.read_only = read_only;
    options.deadline = deadline.at;
    options.max_file_growth_bytes = limits.max_file_growth_bytes;
    // Arguments reach the guest as NUL-terminated strings, so an inner NUL would cut one short.
    for (const auto& a : options.args)
        if (a.find('\0') != std::string::npos) return fail(KernelError::wasm("argument contains a NUL byte"));
    auto wasi = WasiContext::create(workspace, std::move(options), out, err);
    if (!wasi) return fail(KernelError::wasm("preopen workspace: " + wasi.error()));

    engine::InstanceLimits engine_limits;
    engine_limits.max_memory_bytes = limits.max_memory_bytes;
    const std::uint64_t budget = limits.fuel;
    CallOutcome call;
    std::unique_ptr<engine::Instance> instance;

    // The compiled tier takes the run when its object can call the entry (an entry it cannot call,
    // such as one with several results, stays with the interpreter).
    const std::string early_name = func ? *func : pick_entry(**compiled_module);
    // An entry that is no exported function also counts as callable: NativeRun runs the start
    // function and then reports the missing entry, as the interpreter would.
    const bool entry_callable = engine::export_kind(**compiled_module, early_name) != engine::ExportKind::Func ||
                                (native && native->find_export(early_name));
    bool ran_native = false;
    if (native && entry_callable) {
        if (std::string why = engine::check_limits(**compiled_module, engine_limits); !why.empty())
            return fail(map_engine_error({EngineError::Kind::Other, why}));
        // The job holds references to locals here, which works because run_on_large_stack returns
        // only when the run is over.
        NativeRun job{*native, **compiled_module, **wasi, early_name, func_args, deadline,
                      budget, limits.max_memory_bytes, {}, {}};
        // False means go did not run: nothing was spent or written, so the interpreter can still
        // take the run from the beginning.
        ran_native = run_on_large_stack(kNativeStack, [](void* p) { static_cast<NativeRun*>(p)->go(); }, &job);
        if (ran_native) {
            native_runs_.fetch_add(1);
            if (!job.setup) return fail(job.setup.error());
            call = std::move(job.call);
        }
    }
    if (!ran_native) {
        const auto imports = wasi_imports();
        std::string error;
        instance = engine::Instance::create(*compiled_module, engine_limits, imports.data(), imports.size(),
                                            wasi->get(), &error);
        if (!instance) return fail(map_engine_error({EngineError::Kind::Other, error}));

        // The start function and the entry share the budget and the deadline. A start function's
        // trap fails the run as an instantiation failure; its proc_exit ends the run there, as it
        // does anywhere.
        bool ended = false;
        if (instance->begin_start()) {
            call = drive_call(*instance, **wasi, deadline, budget, budget);
            ended = (*wasi)->exit_status().has_value();
            // A trap here is returned as an error, whereas an exit with a non-zero status stays in
            // call and is recorded below.
            if (!call.value && !ended) return fail(call.value.error());
        }
        if (!ended) {
            const std::string name = func ? *func : pick_entry(*instance);
            if (instance->export_kind(name) != engine::ExportKind::Func)
                return fail(KernelError::wasm(missing_entry_text(name)));
            std::string params;
            std::size_t result_count = 0;
            instance->export_signature(name, &params, &result_count);
            if (auto bad = check_params(name, params, func_args)) return fail(std::move(*bad));
            std::string error;
            if (!instance->begin_call(name, func_args, &error)) return fail(KernelError::wasm(error));
            const std::uint64_t spent_in_start = call.spent;
            // The whole budget still sizes the slices, but the entry gets the rest: with 1,000,000
            // and 200,000 spent, it has 800,000 in slices of 50,000.
            call = drive_call(*instance, **wasi, deadline, budget, budget - std::min(spent_in_start, budget));
            call.spent += spent_in_start;
        }
    }

    WasmRunResult record;
    record.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
    // The instance goes first because it was given a pointer to the context. The context was given
    // both pipes, and take_pipe_output yields their bytes only when no other owner is left.
    instance.reset();
    wasi->reset();
    record.stdout_text = platform::utf8_lossy(take_pipe_output(out, limits.max_output_bytes));
    record.stderr_text = platform::utf8_lossy(take_pipe_output(err, limits.max_output_bytes));
    // Held to the budget in case the reported use goes over it.
    record.fuel_consumed = std::min(call.spent, budget);

    if (call.value) {
        record.exit_code = 0;
        record.result = std::move(*call.value);
        return record;
    }
    // Time-outs and exhausted fuel are errors of the call itself, so the output gathered so far is
    // not returned with them.
    if (call.value.error().kind() != ErrorKind::Wasm) return fail(call.value.error());
    // The guest's own status is kept only in the text: a proc_exit with 3 gives exit code 1 and a
    // message naming status 3 after the guest's error output.
    record.exit_code = 1;
    record.result.reset();
    record.stderr_text += call.value.error().text();
    return record;
}

}  // namespace halvenor::wasm
