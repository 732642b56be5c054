// fib(28) through the metered runner: interpreted with the module cache warm (one hash and one
// look-up per run) and cold (compiled every run), and through the compiled tier (its object built
// before timing starts); and the compiled tier's first compile of the module. "instr/s" is fuel
// per second: one unit per interpreter instruction. fib_compare.sh sets these beside wasm-interp,
// python3 and Node on the same module.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "platform/sha256.h"
#include "platform/uuid.h"
#include "wasm/runtime.h"

namespace {

using halvenor::wasm::WasmRuntime;

std::string fib_module() {
    std::ifstream in(HALVENOR_FIB_WASM, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::filesystem::path scratch_dir() {
    return std::filesystem::temp_directory_path() / ("halvenor-bench-" + halvenor::platform::uuid_v4());
}

void run_fib(benchmark::State& state, bool cold, bool compiled = false) {
    const std::string module = fib_module();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(module.data()), module.size());
    const auto workspace = std::filesystem::temp_directory_path();
    halvenor::WasmLimits limits;
    limits.fuel = 1'000'000'000;
    limits.timeout_ms = 60'000;
    const auto cache = scratch_dir();
    auto owned = compiled ? std::make_unique<WasmRuntime>(halvenor::wasm::NativeOptions{.cache_dir = cache})
                          : std::make_unique<WasmRuntime>();
    WasmRuntime& runtime = *owned;
    if (compiled) {
        (void)runtime.run(bytes, workspace, {}, {}, limits, std::string("run"), {});
        runtime.wait_for_compiles();
    }
    std::uint64_t fuel = 0;
    for (auto _ : state) {
        if (cold) runtime.clear_cache();
        auto r = runtime.run(bytes, workspace, {}, {}, limits, std::string("run"), {});
        if (!r || r->result != "I32(317811)") {
            state.SkipWithError(r ? "wrong result" : r.error().text().c_str());
            break;
        }
        fuel += r->fuel_consumed;
    }
    state.counters["instr/s"] = benchmark::Counter(static_cast<double>(fuel), benchmark::Counter::kIsRate);
    state.counters["instr/run"] = benchmark::Counter(static_cast<double>(fuel), benchmark::Counter::kAvgIterations);
    if (compiled && runtime.native_runs() == 0) state.SkipWithError("the compiled tier did not run");
    std::filesystem::remove_all(cache);
}

// The first compile of the module: translation to C and the C compiler, into an empty cache.
void BM_WasmCompileFib(benchmark::State& state) {
    const std::string module = fib_module();
    auto compiled = halvenor::wasm::engine::compile_binary(reinterpret_cast<const std::uint8_t*>(module.data()),
                                                           module.size());
    const std::string key = halvenor::platform::sha256_hex(module);
    for (auto _ : state) {
        const auto cache = scratch_dir();
        {
            halvenor::wasm::NativeTier tier(halvenor::wasm::NativeOptions{.cache_dir = cache});
            tier.request(key, compiled.module);
            tier.wait_idle();
            if (tier.compiles() != 1) state.SkipWithError("no compiler");
        }
        std::filesystem::remove_all(cache);
    }
}

void BM_WasmFib28Warm(benchmark::State& state) { run_fib(state, false); }
void BM_WasmFib28Cold(benchmark::State& state) { run_fib(state, true); }
void BM_WasmFib28Compiled(benchmark::State& state) { run_fib(state, false, true); }

BENCHMARK(BM_WasmFib28Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WasmFib28Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WasmFib28Compiled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WasmCompileFib)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
