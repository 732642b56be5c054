/*
 * Runs the measurements of the program itself and then inspects the state they leave behind, to
 * show that the timed work really happened. Some take a kernel that the fixture's boot() has
 * started; others take the temporary directory and create what they need beneath it. Asynchronous
 * calls are driven to completion with rt.block_on. The number of samples reported is the number
 * asked for, even where a measurement makes an extra untimed pass.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "bench/bench.h"
#include "bench/corpus.h"
#include "support/temp_dir.h"
#include "kernel/kernel.h"
#include "platform/offload.h"
#include "platform/runtime.h"

namespace halvenor::bench {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class Candidates : public ::testing::Test {
  protected:
    // Boots a kernel in the named subdirectory. The helper returns a value, so it cannot use
    // ASSERT_TRUE, which needs a void function; a failed boot is recorded with its error text and
    // gives a null pointer.
    std::shared_ptr<kernel::Kernel> boot(const std::string& name) {
        auto k = rt.block_on(boot_kernel(dir.path() / name));
        EXPECT_TRUE(k) << (k ? "" : k.error().text());
        return k ? *k : nullptr;
    }
    TempDir dir;
    platform::Runtime rt{4};
};

TEST_F(Candidates, BootKernelEmptiesItsDirectory) {
    // The file is planted before the boot, so its absence afterwards shows that boot_kernel clears
    // old content and a run never starts from the remains of the last one.
    testing::write_file(dir.path() / "k" / "stale.txt", "x");
    auto k = boot("k");
    ASSERT_TRUE(k);
    EXPECT_FALSE(fs::exists(dir.path() / "k" / "stale.txt"));
    EXPECT_TRUE(k->config().memory_only);
    // With memory_only set, the memory store leaves no file on disk.
    EXPECT_FALSE(fs::exists(dir.path() / "k" / "memory.vost"));
    EXPECT_TRUE(k->session("default"));
}

TEST_F(Candidates, WarmSessionsAreSetUpThenTimed) {
    auto k = boot("warm-session");
    auto m = session_create_warm(*k, 3);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->name, "halvenor_session_create_warm");
    EXPECT_EQ(m->samples, 3u);
    // The default session, two untimed setup sessions and three timed ones: 6 in all.
    EXPECT_EQ(k->session_list().size(), 1u + 2u + 3u);
    EXPECT_TRUE(k->session("warm-setup-1"));
}

TEST_F(Candidates, SnapshotRollbackRestoresTheCorpus) {
    auto k = boot("vfs-snap-6_sparse");
    auto m = vfs_snapshot_rollback(*k, 6, "_sparse", 5, 2);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->name, "halvenor_vfs_snapshot_rollback_6_sparse");
    EXPECT_EQ(m->samples, 2u);
    for (std::uint64_t i = 0; i < 6; ++i) {
        // Reading through the kernel's "snap" session, which the measurement leaves open, shows
        // that each of the six files is back to its corpus bytes after the last rollback.
        auto bytes = k->vfs_read("snap", corpus_file(i).path);
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(*bytes == corpus_file(i).bytes) << i;
    }
    auto snaps = k->snapshot_list("snap");
    ASSERT_TRUE(snaps);
    EXPECT_EQ(snaps->size(), 3u);  // one per iteration, the untimed first included
}

TEST_F(Candidates, RewriteNeedsTheSnapSession) {
    auto k = boot("k");
    auto r = rewrite_vfs_files(*k, 2);
    ASSERT_FALSE(r);
    // A freshly booted kernel has no such session, and the rewrite reports that instead of
    // creating one.
    EXPECT_EQ(r.error().text(), "not found: session snap");
}

TEST_F(Candidates, WasmFibColdAndWarm) {
    for (bool warm : {false, true}) {
        auto m = rt.block_on(wasm_fib(dir.path(), warm, 2));
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->name, warm ? "halvenor_wasm_fib_warm" : "halvenor_wasm_fib_cold");
        EXPECT_EQ(m->samples, 2u);
        // The cold and the warm run use separate directories, so both can share one parent.
        EXPECT_TRUE(fs::is_directory(dir.path() / (warm ? "wasm-warm" : "wasm-cold")));
    }
}

TEST_F(Candidates, ColdStartNeedsAProgramFile) {
    fs::create_directories(dir.path() / "a-dir");
    fs::create_symlink("/bin/true", dir.path() / "a-link");
    // The link points to a program that would run and succeed, yet it is refused: the path must
    // itself be a regular file. which_in, by contrast, follows links. All three cases are
    // unavailable, not errors.
    for (const char* p : {"missing", "a-dir", "a-link"}) {
        auto m = cold_cli_start(dir.path(), dir.path() / p, 2);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->available) << p;
        EXPECT_EQ(m->note, "benchmark binary path is missing");
    }
    testing::write_program(dir.path() / "failing", "exit 1");
    auto bad = cold_cli_start(dir.path(), dir.path() / "failing", 2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "cold CLI session start failed");
}

TEST_F(Candidates, ColdStartRunsOneChildMoreThanItKeeps) {
    // The fake records each start in the directory it is given with --home.
    testing::write_program(dir.path() / "fake-halvenor", "[ \"$1\" = --home ] && touch \"$2/started\"");
    auto m = cold_cli_start(dir.path(), dir.path() / "fake-halvenor", 2);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->samples, 2u);
    // Two samples take three starts, in cold-cli-0 to cold-cli-2, since one start is not kept.
    for (int r = 0; r <= 2; ++r) EXPECT_TRUE(fs::exists(dir.path() / ("cold-cli-" + std::to_string(r)) / "started"));
    EXPECT_FALSE(fs::exists(dir.path() / "cold-cli-3"));
}

TEST_F(Candidates, DensityTaskLeavesItsAgentRolledBack) {
    auto k = boot("density-1");
    // The lambda holds k by reference, which is sound because block_on returns only when the task
    // has finished.
    ASSERT_TRUE(rt.block_on(platform::offload([&k] { return density_task(k, 3); })));
    auto f0 = k->vfs_read("agent-3", "work/file-0.txt");
    ASSERT_TRUE(f0);
    // The index 3 names the session agent-3, and the text of each file carries both the session
    // and the file number, so a mix-up between agents would show.
    EXPECT_EQ(*f0, "session agent-3 file 0");
    auto f2 = k->vfs_read("agent-3", "work/file-2.txt");
    ASSERT_TRUE(f2);
    EXPECT_EQ(*f2, "session agent-3 file 2");
    auto e = k->memory_get("agent-3", "density", "agent-3");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, (Json{{"session", "agent-3"}, {"ok", true}}));
    EXPECT_EQ(e->tags, std::vector<std::string>{"bench"});
    // the same agent twice: its session already exists
    auto again = rt.block_on(platform::offload([&k] { return density_task(k, 3); }));
    ASSERT_FALSE(again);
    // An index can therefore be used once per kernel; a second run needs another index or a fresh
    // kernel.
    EXPECT_EQ(again.error().text(), "conflict: session agent-3 already exists");
}

TEST_F(Candidates, DensityRunReportsPeakAtLeastFinal) {
    auto d = rt.block_on(density_run(dir.path(), 3));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->sessions, 3u);
    EXPECT_GE(d->wall_us, 1u);
    // The milliseconds are derived from the whole microseconds, for example 2500 us gives 2.5 ms,
    // so the two can never disagree.
    EXPECT_DOUBLE_EQ(d->wall_ms, static_cast<double>(d->wall_us) / 1000.0);
    EXPECT_GT(d->throughput_sps, 0.0);
    EXPECT_GT(d->rss_mib, 0.0);
    // Equality is allowed, as the memory may be at its highest at the end.
    EXPECT_GE(d->peak_rss_mib, d->rss_mib);
}

TEST_F(Candidates, HeadlessBrowserDumpsThePageOrIsUnavailable) {
    auto m = rt.block_on(headless_browser("headless_browser_dump_dom", 1, dir.path()));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->name, "headless_browser_dump_dom");
    const fs::path workspace = dir.path() / "browser" / "sessions" / "default" / "workspace";
    // On a host without a browser the test still passes, after checking the note and that no page
    // was written.
    if (!m->available) {
        EXPECT_EQ(m->note, "Chrome/Chromium/Edge is not installed on this host");
        EXPECT_FALSE(fs::exists(workspace / "page.html"));
        return;
    }
    EXPECT_EQ(m->samples, 1u);
    std::ifstream page(workspace / "page.html");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string html((std::istreambuf_iterator<char>(page)), {});
    EXPECT_EQ(html.size(), 117u);
    std::ifstream dom(workspace / "dom.html");
    std::string dumped((std::istreambuf_iterator<char>(dom)), {});
    EXPECT_NE(dumped.find("js-ok"), std::string::npos) << dumped;
}

TEST(RunParameters, NormalAndQuick) {
    const RunParameters n = run_parameters(false), q = run_parameters(true);
    EXPECT_EQ(n.samples, 21u);
    EXPECT_EQ(n.snapshot_samples, 15u);
    EXPECT_EQ(n.corpus_sizes, (std::vector<std::uint64_t>{50, 200}));
    EXPECT_EQ(n.density_sessions, (std::vector<std::uint64_t>{20, 50}));
    EXPECT_EQ(n.browser_samples, 5u);
    EXPECT_EQ(q.samples, 5u);
    EXPECT_EQ(q.snapshot_samples, 3u);
    EXPECT_EQ(q.corpus_sizes, (std::vector<std::uint64_t>{12}));
    EXPECT_EQ(q.density_sessions, (std::vector<std::uint64_t>{4}));
    // Zero samples here mean that the quick parameters ask for no browser measurement.
    EXPECT_EQ(q.browser_samples, 0u);
}

}  // namespace
}  // namespace halvenor::bench
