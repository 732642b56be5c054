// The run: one straight pass over the measurements in a fixed order, then the density runs, then
// the report. Synchronous measurement work goes to the blocking pool one measurement at a time;
// only the density run works side by side (its tasks on the pool, plus the memory sampler thread).
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "bench/bench.h"
#include "bench/probe.h"
#include "kernel/kernel.h"
#include "platform/clock.h"
#include "platform/offload.h"

namespace halvenor::bench {

namespace fs = std::filesystem;

namespace {

constexpr const char* kQuickSkipped = "skipped in --quick mode";

// Linear search in which the first entry with the name wins. The list must not be empty, since the
// fallback takes its last element. The reference points into the vector and lasts only until the
// next push_back, so callers use it within one expression.
const Measurement& find(const std::vector<Measurement>& list, const std::string& name) {
    for (const auto& m : list)
        if (m.name == name) return m;
    return list.back();  // every name looked up was appended just before
}

}  // namespace

// The values are positional and have to follow the field order of RunParameters. The 0 that ends
// the quick set is the browser sample count; run() takes it as the sign to list the browser
// measurements as skipped.
RunParameters run_parameters(bool quick) {
    if (quick) return {5, 3, {12}, {4}, 0};
    return {21, 15, {50, 200}, {20, 50}, 5};
}

// One session's whole life, run on a pool thread. The index makes the id unique (3 gives
// "agent-3"), so tasks sharing one kernel each work in a session of their own. The first step that
// fails ends the task with its error.
Result<void> density_task(std::shared_ptr<kernel::Kernel> k, std::uint64_t index) {
    const std::string id = "agent-" + std::to_string(index);
    if (auto s = k->session_create(id, id, SessionPolicy::all()); !s) return fail(s.error());
    for (int j = 0; j < 5; ++j) {
        auto w =
            k->vfs_write(id, "work/file-" + std::to_string(j) + ".txt", "session " + id + " file " + std::to_string(j));
        if (!w) return w;
    }
    // Taken after the five writes and before file-0 is overwritten below, so the rollback has a
    // real change to undo.
    auto snap = k->snapshot_create(id, std::string("density"));
    if (!snap) return fail(snap.error());
    const std::span<const std::uint8_t> fib(reinterpret_cast<const std::uint8_t*>(kFibModule.data()),
                                            kFibModule.size());
    if (auto r = k->wasm_run(id, fib, {}, "", std::string("fib"), {28}, 50000000, 5000); !r) return fail(r.error());
    Json value = {{"session", id}, {"ok", true}};
    if (auto m = k->memory_set(id, "density", id, std::move(value), {"bench"}, std::nullopt); !m)
        return fail(m.error());
    if (auto w = k->vfs_write(id, "work/file-0.txt", "mutated"); !w) return w;
    if (auto back = k->snapshot_rollback(id, snap->id); !back) return fail(back.error());
    return {};
}

// g++ 12 pairs these coroutine frames' allocation and release wrongly once asio's frame allocator
// is inlined into them (a false -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<DensityResult>> density_run(fs::path data_dir, std::uint64_t sessions) {
    // Each density size gets a kernel and directory of its own, for example density-20 and then
    // density-50.
    auto booted = co_await boot_kernel(data_dir / ("density-" + std::to_string(sessions)));
    if (!booted) co_return fail(booted.error());
    // Shared, because every queued task copies the handle: after an early return from this
    // coroutine, tasks still in the pool keep the kernel alive.
    std::shared_ptr<kernel::Kernel> k = std::move(*booted);

    // Starts from the present reading, so the peak has a meaningful value even before the
    // sampler's first pass.
    auto peak = std::make_shared<std::atomic<std::uint64_t>>(current_rss_bytes());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread sampler;
    try {
        // The std::thread constructor throws when no thread can be started. That becomes an
        // ordinary error result here, and there is nothing to join yet.
        sampler = std::thread(sample_peak_memory, stop, peak);
    } catch (const std::system_error& e) {
        co_return fail(KernelError::other(std::string("density sampler thread: ") + e.what()));
    }
    // Has to run before sampler is destroyed, since destroying a joinable std::thread terminates
    // the process. The flag is raised first because join waits for the sampler function to return.
    auto stop_sampler = [&] {
        stop->store(true);
        if (sampler.joinable()) sampler.join();
    };

    // The clock starts after the kernel has booted and the sampler is running, so neither counts
    // towards the wall time.
    const auto start = std::chrono::steady_clock::now();
    // Every task is queued before the first is awaited, so that the pool runs them side by side.
    std::vector<std::shared_ptr<std::promise<Result<void>>>> done;
    std::vector<std::future<Result<void>>> results;
    for (std::uint64_t i = 0; i < sessions; ++i) {
        auto p = std::make_shared<std::promise<Result<void>>>();
        results.push_back(p->get_future());
        // Everything is captured by value: the handler can run after this loop iteration, or even
        // after the coroutine has returned on another task's error.
        boost::asio::post(platform::blocking_pool(), [k, i, p] {
            try {
                p->set_value(density_task(k, i));
            } catch (const std::exception& e) {
                // An exception is turned into an error result, so the waiting side gets a Result
                // to inspect instead of a rethrown or broken promise.
                p->set_value(fail(KernelError::other(std::string("density task join: ") + e.what())));
            }
        });
    }
    // Results are collected in session order, so with several failures the reported one is that of
    // the lowest index, not the earliest in time.
    for (auto& f : results) {
        // Waiting for a pool task is itself blocking work.
        auto r = co_await platform::offload([&f] { return f.get(); });
        if (!r) {
            stop_sampler();
            co_return fail(r.error());
        }
    }
    // Read before the sampler is joined, which keeps the time spent waiting for that thread out of
    // the result.
    const auto wall = std::chrono::steady_clock::now() - start;
    stop_sampler();
    const std::uint64_t rss = current_rss_bytes();
    // The closing reading goes into the peak as well. The sampler has been joined by now, so
    // nothing else updates the value.
    raise_peak(*peak, rss);

    DensityResult d;
    d.sessions = sessions;
    const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
    // A run shorter than one microsecond is recorded as 1, never 0. Throughput uses the unrounded
    // duration instead: 50 sessions in 2.5 s give wall_us 2500000, wall_ms 2500 and 20 sessions
    // per second.
    d.wall_us = wall_us < 1 ? 1 : static_cast<std::uint64_t>(wall_us);
    d.wall_ms = static_cast<double>(d.wall_us) / 1000.0;
    const double seconds = std::chrono::duration<double>(wall).count();
    d.throughput_sps = seconds > 0 ? static_cast<double>(sessions) / seconds : 0.0;
    d.rss_mib = static_cast<double>(rss) / 1048576.0;
    d.peak_rss_mib = static_cast<double>(peak->load()) / 1048576.0;
    co_return d;
}

// The first measurement that returns an error ends the run, and no partial report comes back. The
// JSON flag has no effect here; the caller picks the rendering.
boost::asio::awaitable<Result<BenchReport>> run(fs::path data_dir_arg, fs::path program_arg, bool /*json*/,
                                                bool quick) {
    // Lambdas below capture these locals, never the coroutine's parameters (g++ 12 can bind such
    // captures to the caller's objects instead of the frame's copies).
    const fs::path data_dir = std::move(data_dir_arg);
    const fs::path program = std::move(program_arg);
    const RunParameters p = run_parameters(quick);
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) co_return fail(KernelError::io_errno(ec.value()));

    BenchReport report;
    report.quick = quick;
    report.host = co_await platform::offload([] { return probe_host(); });
    auto& ms = report.measurements;
    auto& cs = report.comparisons;

    {
        // The block ends this frame's hold on the warm kernel before the process-spawning
        // measurements begin.
        auto booted = co_await boot_kernel(data_dir / "warm-session");
        if (!booted) co_return fail(booted.error());
        auto k = std::move(*booted);
        // Pool work holds a plain pointer; this frame keeps the handle until the work is done.
        kernel::Kernel* const kp = k.get();
        auto warm = co_await platform::offload([kp, &p] { return session_create_warm(*kp, p.samples); });
        if (!warm) co_return fail(warm.error());
        ms.push_back(std::move(*warm));
    }
    auto cold = co_await platform::offload([&] { return cold_cli_start(data_dir, program, p.samples); });
    if (!cold) co_return fail(cold.error());
    ms.push_back(std::move(*cold));
    auto shell = co_await platform::offload([&] { return native_shell_spawn(p.samples); });
    if (!shell) co_return fail(shell.error());
    ms.push_back(std::move(*shell));
    auto docker = co_await platform::offload([&] { return docker_alpine_true(p.samples); });
    if (!docker) co_return fail(docker.error());
    ms.push_back(std::move(*docker));
    // These indexes rest on the push order above: 0 warm, 1 cold, 2 shell, 3 Docker. A measurement
    // inserted before or between them shifts every pair.
    cs.push_back(compare("Isolated session startup (warm in-process)", ms[0], ms[2]));
    cs.push_back(compare("Isolated session startup (cold CLI process)", ms[1], ms[2]));
    cs.push_back(compare("Isolated session startup vs Docker", ms[1], ms[3]));

    for (const std::uint64_t n : p.corpus_sizes) {
        for (const bool sparse : {false, true}) {
            const std::string suffix = sparse ? "_sparse" : "";
            // The sparse variant changes 5 files, or all of them when there are fewer than five:
            // 50 gives 5, 3 gives 3. The dense variant changes all n.
            const std::uint64_t changed = sparse && n > 4 ? 5 : n;
            auto booted = co_await boot_kernel(data_dir / ("vfs-snap-" + std::to_string(n) + suffix));
            if (!booted) co_return fail(booted.error());
            auto k = std::move(*booted);
            kernel::Kernel* const kp = k.get();
            auto snap = co_await platform::offload([kp, n, &suffix, changed, &p] {
                return vfs_snapshot_rollback(*kp, n, suffix, changed, p.snapshot_samples);
            });
            // Drops the handle before the directory copy and git runs, so this frame holds no
            // kernel while they are timed.
            k.reset();
            if (!snap) co_return fail(snap.error());
            auto copy = co_await platform::offload(
                [&] { return native_dir_copy_restore(data_dir, n, suffix, changed, p.snapshot_samples); });
            if (!copy) co_return fail(copy.error());
            auto gitm = co_await platform::offload(
                [&] { return git_commit_reset(data_dir, n, suffix, changed, p.snapshot_samples); });
            if (!gitm) co_return fail(gitm.error());
            // The fixed "5 changed" agrees with the value of changed because every configured
            // corpus size (12, 50, 200) is above 4.
            const std::string title = sparse
                                          ? "Workspace snapshot+rollback (" + std::to_string(n) + " files, 5 changed)"
                                          : "Workspace snapshot+rollback (" + std::to_string(n) + " files)";
            ms.push_back(std::move(*snap));
            ms.push_back(std::move(*copy));
            ms.push_back(std::move(*gitm));
            // Counted from the end, as the position depends on the rounds before. In the first
            // round four entries precede, the size is now 7 and at is 4: snapshot 4, copy 5, git
            // 6.
            const std::size_t at = ms.size() - 3;
            cs.push_back(compare(title + " vs directory copy", ms[at], ms[at + 1]));
            cs.push_back(compare(title + " vs git", ms[at], ms[at + 2]));
        }
    }

    auto wasm_cold = co_await wasm_fib(data_dir, false, p.samples);
    if (!wasm_cold) co_return fail(wasm_cold.error());
    auto wasm_warm = co_await wasm_fib(data_dir, true, p.samples);
    if (!wasm_warm) co_return fail(wasm_warm.error());
    auto script_fib = co_await platform::offload([&] { return native_script_fib(p.samples); });
    if (!script_fib) co_return fail(script_fib.error());
    auto script_startup = co_await platform::offload([&] { return native_script_startup(p.samples); });
    if (!script_startup) co_return fail(script_startup.error());
    ms.push_back(std::move(*wasm_cold));
    ms.push_back(std::move(*wasm_warm));
    ms.push_back(std::move(*script_fib));
    ms.push_back(std::move(*script_startup));
    // Looked up by name because the offset varies with the corpus sizes: 10 entries precede these
    // in quick mode, 16 in a full run. All four must be appended first.
    cs.push_back(compare("Sandboxed compute cold compile vs native script", find(ms, "halvenor_wasm_fib_cold"),
                         find(ms, "native_script_fib")));
    cs.push_back(compare("Sandboxed compute warm cached vs native script", find(ms, "halvenor_wasm_fib_warm"),
                         find(ms, "native_script_fib")));

    for (const std::uint64_t s : p.density_sessions) {
        auto d = co_await density_run(data_dir, s);
        if (!d) co_return fail(d.error());
        report.density.push_back(*d);
    }

    for (const char* id : {"headless_browser_dump_dom", "headless_browser_screenshot"}) {
        if (p.browser_samples == 0) {
            // A skipped browser measurement still gets its entry, marked by the note, so quick and
            // full reports list the same two names.
            ms.push_back(unavailable_measurement(id, kQuickSkipped));
            continue;
        }
        auto b = co_await headless_browser(id, p.browser_samples, data_dir);
        if (!b) co_return fail(b.error());
        ms.push_back(std::move(*b));
    }

    report.generated_unix_ms = platform::now_ms();
    report.binary = program.string();
    // Rendered last, since the text is built from the report's other fields and would miss
    // whatever is set after it.
    report.markdown = render_markdown(report);
    co_return report;
}
#pragma GCC diagnostic pop

}  // namespace halvenor::bench
