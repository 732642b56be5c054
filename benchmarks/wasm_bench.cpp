// fib(28) through the metered runner, with the module cache warm (one hash and one look-up per
// run) and cold (compiled every run). "instr/s" is fuel per second: one unit per interpreter
// instruction. fib_compare.sh sets these beside wasm-interp, python3 and Node on the same module.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "wasm/runtime.h"

namespace {

using halvenor::wasm::WasmRuntime;

std::string fib_module() {
    std::ifstream in(HALVENOR_FIB_WASM, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void run_fib(benchmark::State& state, bool cold) {
    const std::string module = fib_module();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(module.data()), module.size());
    const auto workspace = std::filesystem::temp_directory_path();
    halvenor::WasmLimits limits;
    limits.fuel = 1'000'000'000;
    limits.timeout_ms = 60'000;
    WasmRuntime runtime;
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
}

void BM_WasmFib28Warm(benchmark::State& state) { run_fib(state, false); }
void BM_WasmFib28Cold(benchmark::State& state) { run_fib(state, true); }

BENCHMARK(BM_WasmFib28Warm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WasmFib28Cold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
