// Kernel boot in memory-only mode, session creation on a booted kernel, and the workspace
// operations an agent calls most (the path checks included).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "kernel/kernel.h"
#include "platform/runtime.h"
#include "platform/uuid.h"

namespace {

using halvenor::kernel::Kernel;
using halvenor::KernelConfig;
namespace fs = std::filesystem;

struct Home {
    Home() : path(fs::temp_directory_path() / ("halvenor-bench-" + halvenor::platform::uuid_v4())) {}
    ~Home() { fs::remove_all(path); }
    fs::path path;
};

KernelConfig config(const fs::path& dir) {
    auto cfg = KernelConfig::make(dir);
    cfg.memory_only = true;
    cfg.scheduler_workers = 1;
    return cfg;
}

void BM_KernelBootMemoryOnly(benchmark::State& state) {
    Home home;
    halvenor::platform::Runtime rt(2);
    for (auto _ : state) {
        auto k = rt.block_on(Kernel::open(config(home.path)));
        if (!k) state.SkipWithError(k.error().text().c_str());
        benchmark::DoNotOptimize(k);
    }
}
BENCHMARK(BM_KernelBootMemoryOnly)->Unit(benchmark::kMicrosecond);

void BM_SessionCreate(benchmark::State& state) {
    Home home;
    halvenor::platform::Runtime rt(2);
    auto k = *rt.block_on(Kernel::open(config(home.path)));
    for (auto _ : state) {
        auto s = k->session_create(std::nullopt, "bench", halvenor::SessionPolicy::all());
        if (!s) state.SkipWithError(s.error().text().c_str());
    }
}
BENCHMARK(BM_SessionCreate)->Unit(benchmark::kMicrosecond);

// Re-creating a known session in a fresh kernel: its directories already exist (a warm start).
void BM_SessionCreateWarm(benchmark::State& state) {
    Home home;
    halvenor::platform::Runtime rt(2);
    auto k = *rt.block_on(Kernel::open(config(home.path)));
    (void)k->session_create("warm", "warm", halvenor::SessionPolicy::all());
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = *rt.block_on(Kernel::open(config(home.path)));
        state.ResumeTiming();
        auto s = fresh->session_create("warm", "warm", halvenor::SessionPolicy::all());
        if (!s) state.SkipWithError(s.error().text().c_str());
    }
}
BENCHMARK(BM_SessionCreateWarm)->Unit(benchmark::kMicrosecond);

void BM_SessionLookup(benchmark::State& state) {
    Home home;
    halvenor::platform::Runtime rt(2);
    auto k = *rt.block_on(Kernel::open(config(home.path)));
    for (auto _ : state) benchmark::DoNotOptimize(k->session("default"));
}
BENCHMARK(BM_SessionLookup);

// A 1 KiB file read through the gate and the path rules.
void BM_KernelVfsRead(benchmark::State& state) {
    Home home;
    halvenor::platform::Runtime rt(2);
    auto k = *rt.block_on(Kernel::open(config(home.path)));
    (void)k->vfs_write("default", "dir/bench.txt", std::string(1024, 'x'));
    for (auto _ : state) {
        auto r = k->vfs_read("default", "dir/bench.txt");
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_KernelVfsRead)->Unit(benchmark::kMicrosecond);

// Rewriting an existing 1 KiB file (same content, so the blob map does not grow).
void BM_KernelVfsWrite(benchmark::State& state) {
    Home home;
    halvenor::platform::Runtime rt(2);
    auto k = *rt.block_on(Kernel::open(config(home.path)));
    const std::string content(1024, 'x');
    for (auto _ : state) {
        auto r = k->vfs_write("default", "dir/bench.txt", content);
        if (!r) state.SkipWithError(r.error().text().c_str());
    }
}
BENCHMARK(BM_KernelVfsWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
