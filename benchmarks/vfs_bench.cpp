// Snapshot creation and rollback of a workspace of N files, beside `cp -r` of the same tree and
// git (`git add -A && git commit`, `git reset --hard`), all measured in one run.
//
// Counters per iteration: content_reads (workspace files read whole), blob_writes (blob files
// written), files_restored (files a rollback wrote). An unchanged workspace must show 0 reads and
// 0 blob writes; a rollback after 10 changes must restore exactly 10.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/uuid.h"
#include "vfs/workspace.h"

namespace {

namespace fs = std::filesystem;
using halvenor::vfs::Vfs;

constexpr int kChanged = 10;

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// N files of about 1 KiB in 10 directories.
fs::path file_path(const fs::path& root, int i) {
    return root / ("dir" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".txt");
}

std::string content(int i, int version) {
    std::string s = "file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
    while (s.size() < 1024) s += "lorem ipsum dolor sit amet ";
    return s;
}

struct Tree {
    explicit Tree(int n) : n(n) {
        base = fs::temp_directory_path() / ("halvenor-bench-" + halvenor::platform::uuid_v4());
        for (int i = 0; i < n; ++i) put(file_path(ws(), i), content(i, 0));
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    fs::path ws() const { return base / "workspace"; }
    std::shared_ptr<Vfs> fresh_vfs() {
        const std::string tag = std::to_string(++generation);
        fs::create_directories(base / ("blobs" + tag));
        fs::create_directories(base / ("snapshots" + tag));
        return std::make_shared<Vfs>(ws(), base / ("blobs" + tag), base / ("snapshots" + tag));
    }
    void change_some(int version) {
        for (int k = 0; k < kChanged; ++k) put(file_path(ws(), k * (n / kChanged)), content(k, version));
    }
    int n;
    int generation = 0;
    fs::path base;
};

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) std::abort();
}

const std::string kGit = "git -c user.name=bench -c user.email=bench@example.invalid -c commit.gpgsign=false ";

void report(benchmark::State& state, const halvenor::vfs::IoCounts& before, const halvenor::vfs::IoCounts& after) {
    const auto iters = static_cast<double>(state.iterations());
    state.counters["content_reads"] = static_cast<double>(after.content_reads - before.content_reads) / iters;
    state.counters["blob_writes"] = static_cast<double>(after.blob_writes - before.blob_writes) / iters;
    state.counters["files_restored"] = static_cast<double>(after.files_restored - before.files_restored) / iters;
}

// First snapshot of a workspace that a fresh session has not seen: every file read, hashed, stored.
void BM_SnapshotCreateFirst(benchmark::State& state) {
    Tree t(static_cast<int>(state.range(0)));
    halvenor::vfs::IoCounts total{};
    for (auto _ : state) {
        state.PauseTiming();
        auto vfs = t.fresh_vfs();
        state.ResumeTiming();
        if (!vfs->create_snapshot(std::nullopt)) state.SkipWithError("snapshot failed");
        state.PauseTiming();
        const auto c = vfs->io_counts();
        total.content_reads += c.content_reads;
        total.blob_writes += c.blob_writes;
        state.ResumeTiming();
    }
    report(state, {}, total);
}

// Snapshot of an unchanged workspace: stat-cache hits only.
void BM_SnapshotCreateUnchanged(benchmark::State& state) {
    Tree t(static_cast<int>(state.range(0)));
    auto vfs = t.fresh_vfs();
    if (!vfs->create_snapshot(std::nullopt)) state.SkipWithError("snapshot failed");
    const auto before = vfs->io_counts();
    for (auto _ : state)
        if (!vfs->create_snapshot(std::nullopt)) state.SkipWithError("snapshot failed");
    report(state, before, vfs->io_counts());
}

// Snapshot after 10 files changed.
void BM_SnapshotCreate10Changed(benchmark::State& state) {
    Tree t(static_cast<int>(state.range(0)));
    auto vfs = t.fresh_vfs();
    if (!vfs->create_snapshot(std::nullopt)) state.SkipWithError("snapshot failed");
    const auto before = vfs->io_counts();
    int version = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.change_some(++version);
        state.ResumeTiming();
        if (!vfs->create_snapshot(std::nullopt)) state.SkipWithError("snapshot failed");
    }
    report(state, before, vfs->io_counts());
}

// Rollback after 10 files changed.
void BM_Rollback10Changed(benchmark::State& state) {
    Tree t(static_cast<int>(state.range(0)));
    auto vfs = t.fresh_vfs();
    auto snap = vfs->create_snapshot(std::nullopt);
    if (!snap) state.SkipWithError("snapshot failed");
    const auto before = vfs->io_counts();
    int version = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.change_some(++version);
        state.ResumeTiming();
        if (!vfs->rollback(snap->id)) state.SkipWithError("rollback failed");
    }
    report(state, before, vfs->io_counts());
}

// cp -r of the whole tree: the cost of a copy-based snapshot (and of a copy-based restore).
void BM_CpR(benchmark::State& state) {
    Tree t(static_cast<int>(state.range(0)));
    int k = 0;
    for (auto _ : state) {
        const fs::path dst = t.base / ("copy" + std::to_string(++k));
        sh("cp -r '" + t.ws().string() + "' '" + dst.string() + "'");
        state.PauseTiming();
        fs::remove_all(dst);
        state.ResumeTiming();
    }
}

// git init, git add -A && git commit of the whole tree: git's first snapshot.
void BM_GitCommitFirst(benchmark::State& state) {
    Tree t(static_cast<int>(state.range(0)));
    const std::string dir = "'" + t.ws().string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(t.ws() / ".git");
        sh("git init -q " + dir);
        state.ResumeTiming();
        sh("cd " + dir + " && " + kGit + "add -A && " + kGit + "commit -q -m s");
    }
}

// git add -A && git commit after 10 files changed.
void BM_GitCommit10Changed(benchmark::State& state) {
    Tree t(static_cast<int>(state.range(0)));
    const std::string dir = "'" + t.ws().string() + "'";
    sh("git init -q " + dir + " && cd " + dir + " && " + kGit + "add -A && " + kGit + "commit -q -m s");
    int version = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.change_some(++version);
        state.ResumeTiming();
        sh("cd " + dir + " && " + kGit + "add -A && " + kGit + "commit -q -m s");
    }
}

// git reset --hard after 10 files changed: git's rollback.
void BM_GitResetHard10Changed(benchmark::State& state) {
    Tree t(static_cast<int>(state.range(0)));
    const std::string dir = "'" + t.ws().string() + "'";
    sh("git init -q " + dir + " && cd " + dir + " && " + kGit + "add -A && " + kGit + "commit -q -m s");
    int version = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.change_some(++version);
        state.ResumeTiming();
        sh("cd " + dir + " && " + kGit + "reset -q --hard");
    }
}

#define SIZES ->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_SnapshotCreateFirst) SIZES;
BENCHMARK(BM_SnapshotCreateUnchanged) SIZES;
BENCHMARK(BM_SnapshotCreate10Changed) SIZES;
BENCHMARK(BM_Rollback10Changed) SIZES;
BENCHMARK(BM_CpR) SIZES;
BENCHMARK(BM_GitCommitFirst) SIZES;
BENCHMARK(BM_GitCommit10Changed) SIZES;
BENCHMARK(BM_GitResetHard10Changed) SIZES;

}  // namespace

BENCHMARK_MAIN();
