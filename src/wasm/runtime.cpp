// One WebAssembly run: hash, cache or compile, WASI context, instance, then the start function and
// the entry, each in fuel slices under the one deadline. fuel_consumed never exceeds the budget:
// the entry starts from the fuel the start function left, and each slice charges what it really ran.
#include "wasm/runtime.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/utf8.h"
#include "platform/sha256.h"

namespace halvenor::wasm {

namespace {

using clock = std::chrono::steady_clock;

std::int64_t steady_ns(clock::time_point t) {
    if (t == clock::time_point::max()) return 0;  // no deadline
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

KernelError map_engine_error(const EngineError& e) {
    if (e.kind == EngineError::Kind::OutOfFuel) return KernelError::fuel_exhausted();
    return KernelError::wasm(e.message);
}

std::string pick_entry(const engine::Instance& instance) {
    for (const char* name : {"_start", "run"})
        if (instance.export_kind(name) == engine::ExportKind::Func) return name;
    return "main";
}

std::string take_pipe_output(std::shared_ptr<OutputPipe>& pipe, std::uint64_t cap) {
    if (!pipe || pipe.use_count() != 1) return {};
    std::string bytes = std::move(pipe->kept);
    if (bytes.size() > cap) bytes.resize(cap);
    return bytes;
}

std::uint64_t fuel_slice(std::uint64_t budget) {
    return std::min(std::max<std::uint64_t>(budget / 20, 10000), std::max<std::uint64_t>(budget, 1));
}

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
        const engine::State state = in_store == 0 ? engine::State::OutOfFuel : instance.run(in_store, deadline_ns, &used);
        out.spent += used;
        if (past()) return failed(KernelError::timeout(deadline.timeout_ms));
        switch (state) {
            case engine::State::Finished: {
                const auto texts = instance.result_texts();
                if (texts.empty()) {
                    out.value = std::optional<std::string>();
                    return out;
                }
                std::string joined;
                for (const auto& t : texts) joined += (joined.empty() ? "" : ",") + t;
                out.value = std::optional<std::string>(std::move(joined));
                return out;
            }
            case engine::State::HostFailure:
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
                const std::uint64_t charge = std::max<std::uint64_t>(used, 1);
                remaining = remaining > charge ? remaining - charge : 0;
                if (remaining == 0) return failed(KernelError::fuel_exhausted());
                in_store = std::min(remaining, slice);
                break;
            }
        }
    }
}

WasmRuntime::WasmRuntime() = default;

void WasmRuntime::clear_cache() {
    std::lock_guard lock(mutex_);
    modules_.clear();
}

std::size_t WasmRuntime::cache_size() const {
    std::lock_guard lock(mutex_);
    return modules_.size();
}

std::uint64_t WasmRuntime::compiles() const {
    std::lock_guard lock(mutex_);
    return compiles_;
}

Result<std::shared_ptr<const engine::CompiledModule>> WasmRuntime::compiled(std::span<const std::uint8_t> module,
                                                                           std::string_view source) const {
    const std::string key = platform::sha256_hex({reinterpret_cast<const char*>(module.data()), module.size()});
    {
        std::lock_guard lock(mutex_);
        if (auto it = modules_.find(key); it != modules_.end()) return it->second;
    }
    static constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
    engine::CompileOutcome c;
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
    const auto start = clock::now();
    // The deadline holds from the first instruction, the start function's included.
    const std::uint64_t timeout_ms = std::max<std::uint64_t>(limits.timeout_ms, 1);
    const RunDeadline deadline{platform::deadline_after(start, timeout_ms), timeout_ms};

    auto compiled_module = compiled(module, source);
    if (!compiled_module) return fail(compiled_module.error());

    auto out = std::make_shared<OutputPipe>(limits.max_output_bytes);
    auto err = std::make_shared<OutputPipe>(limits.max_output_bytes);

    WasiOptions options;
    options.args.push_back("halvenor-wasm");
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.stdin_bytes = std::string(stdin_bytes);
    options.read_only = read_only;
    options.deadline = deadline.at;
    options.max_file_growth_bytes = limits.max_file_growth_bytes;
    for (const auto& a : options.args)
        if (a.find('\0') != std::string::npos) return fail(KernelError::wasm("argument contains a NUL byte"));
    auto wasi = WasiContext::create(workspace, std::move(options), out, err);
    if (!wasi) return fail(KernelError::wasm("preopen workspace: " + wasi.error()));

    const auto imports = wasi_imports();
    std::string error;
    engine::InstanceLimits engine_limits;
    engine_limits.max_memory_bytes = limits.max_memory_bytes;
    auto instance =
        engine::Instance::create(*compiled_module, engine_limits, imports.data(), imports.size(), wasi->get(), &error);
    if (!instance) return fail(map_engine_error({EngineError::Kind::Other, error}));

    // The start function and the entry share the budget and the deadline. A start function's trap
    // fails the run as an instantiation failure; its proc_exit ends the run there, as it does anywhere.
    const std::uint64_t budget = limits.fuel;
    CallOutcome call;
    bool ended = false;
    if (instance->begin_start()) {
        call = drive_call(*instance, **wasi, deadline, budget, budget);
        ended = (*wasi)->exit_status().has_value();
        if (!call.value && !ended) return fail(call.value.error());
    }
    if (!ended) {
        const std::string name = func ? *func : pick_entry(*instance);
        if (instance->export_kind(name) != engine::ExportKind::Func)
            return fail(KernelError::wasm("module does not export '" + name + "', '_start', 'run', or 'main'"));
        std::string params;
        std::size_t result_count = 0;
        instance->export_signature(name, &params, &result_count);
        if (params.size() != func_args.size() || params.find_first_not_of('i') != std::string::npos)
            return fail(KernelError::invalid_argument("export " + name + " expects " + std::to_string(params.size()) +
                                                      " params"));
        std::string error;
        if (!instance->begin_call(name, func_args, &error)) return fail(KernelError::wasm(error));
        const std::uint64_t spent_in_start = call.spent;
        call = drive_call(*instance, **wasi, deadline, budget, budget - std::min(spent_in_start, budget));
        call.spent += spent_in_start;
    }

    WasmRunResult record;
    record.duration_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
    instance.reset();
    wasi->reset();
    record.stdout_text = platform::utf8_lossy(take_pipe_output(out, limits.max_output_bytes));
    record.stderr_text = platform::utf8_lossy(take_pipe_output(err, limits.max_output_bytes));
    record.fuel_consumed = std::min(call.spent, budget);

    if (call.value) {
        record.exit_code = 0;
        record.result = std::move(*call.value);
        return record;
    }
    if (call.value.error().kind() != ErrorKind::Wasm) return fail(call.value.error());
    record.exit_code = 1;
    record.result.reset();
    record.stderr_text += call.value.error().text();
    return record;
}

}  // namespace halvenor::wasm
