// The system's own operations under the clock. Ids, directories and the corpus are made before a
// clock starts; the first iteration of a procedure runs like the others but is not kept.
#include <sys/stat.h>

#include "adapters/result.h"
#include "bench/bench.h"
#include "bench/child.h"
#include "bench/corpus.h"
#include "kernel/kernel.h"
#include "platform/clock.h"
#include "platform/offload.h"
#include "platform/utf8.h"
#include "wasm/runtime.h"

namespace halvenor::bench {

namespace fs = std::filesystem;

// The module is in WebAssembly text form. The loop tests i against n before each step, so n = 0
// returns 0 at once; for n = 3, a goes 0, 1, 1, 2 and 2 is returned. The sums are 32-bit and wrap
// for large n, but 28 gives 317811, well within range.
const std::string_view kFibModule = R"((module
  (func (export "fib") (param $n i32) (result i32)
    (local $i i32) (local $a i32) (local $b i32) (local $t i32)
    (local.set $a (i32.const 0))
    (local.set $b (i32.const 1))
    (local.set $i (i32.const 0))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (local.set $t (i32.add (local.get $a) (local.get $b)))
        (local.set $a (local.get $b))
        (local.set $b (local.get $t))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (local.get $a)))
)";

namespace {

constexpr const char* kSnapSession = "snap";
constexpr const char* kWasmSession = "wasm";
// The result is compared as text that includes its type, so an equal number of another type would
// not match.
constexpr const char* kFibExpected = "I32(317811)";
constexpr std::uint64_t kFibFuel = 50000000;
constexpr std::uint64_t kFibTimeoutMs = 5000;
constexpr const char* kMissingBinary = "benchmark binary path is missing";
constexpr const char* kColdStartFailed = "cold CLI session start failed";
constexpr const char* kNoBrowser = "Chrome/Chromium/Edge is not installed on this host";
constexpr const char* kBrowserSession = "default";
constexpr const char* kBrowserPagePath = "page.html";
constexpr std::uint64_t kBrowserTimeoutMs = 20000;

// The one call that both wasm variants time. The fuel and time limits are the same for each run,
// and the session must already exist in the kernel. The span only views kFibModule, which lives as
// long as the program.
Result<WasmRunResult> fib_call(kernel::Kernel& k, const std::string& session) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kFibModule.data()),
                                              kFibModule.size());
    return k.wasm_run(session, bytes, {}, "", std::string("fib"), {28}, kFibFuel, kFibTimeoutMs);
}

// Makes a result readable in an error message: no value gives None, and I32(7) gives
// Some("I32(7)"). Quotes and backslashes are escaped.
std::string debug_result(const std::optional<std::string>& r) {
    if (!r) return "None";
    std::string out = "Some(\"";
    for (char c : *r) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// Only the output name differs between browser runs; the page and the time limit are fixed.
Json browser_arguments(const std::string& output) {
    return Json{{"html_path", kBrowserPagePath}, {"output", output}, {"timeout_ms", kBrowserTimeoutMs}};
}

// Uses lstat, so a symbolic link is refused even when it points to a regular file. A missing path
// also gives false.
bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Drops fractions, so 1999 nanoseconds count as 1 microsecond. A negative interval gives 0 instead
// of wrapping to a huge unsigned number.
std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
    const auto d = std::chrono::steady_clock::now() - start;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// g++ 12 pairs a coroutine frame's allocation and release wrongly once asio's frame allocator is
// inlined into it (a false -Wmismatched-new-delete); the same holds for headless_browser below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<std::shared_ptr<kernel::Kernel>>> boot_kernel(fs::path dir) {
    // Removal must come before creation and before the kernel opens, since everything below dir is
    // deleted; no open kernel may be using it.
    remove_tree(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return fail(KernelError::io_errno(ec.value()));
    auto config = KernelConfig::make(dir);
    config.memory_only = true;
    co_return co_await kernel::Kernel::open(std::move(config));
}
#pragma GCC diagnostic pop

// Overwrites files 0 to count - 1 in the session kSnapSession, which vfs_snapshot_rollback creates
// beforehand. It stops at the first failed write and leaves the earlier ones in place.
Result<void> rewrite_vfs_files(kernel::Kernel& k, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const CorpusFile f = rewritten_corpus_file(i);
        if (auto r = k.vfs_write(kSnapSession, f.path, f.bytes); !r) return r;
    }
    return {};
}

// Two untimed sessions are created first, so the cost of first use falls outside the clock. They
// take the place of the dropped round used elsewhere, so the loop runs exactly samples times.
Result<Measurement> session_create_warm(kernel::Kernel& k, std::uint64_t samples) {
    for (int i = 0; i < 2; ++i) {
        auto s = k.session_create("warm-setup-" + std::to_string(i), "setup", SessionPolicy::all());
        if (!s) return fail(s.error());
    }
    std::vector<std::uint64_t> kept;
    for (std::uint64_t i = 0; i < samples; ++i) {
        // The counter keeps ids distinct within one call, and the current time separates them from
        // those of other calls. Building the string happens before the clock starts.
        std::string id = "warm-" + std::to_string(i) + "-" + std::to_string(platform::now_ms());
        const auto start = std::chrono::steady_clock::now();
        auto s = k.session_create(std::move(id), "bench", SessionPolicy::all());
        if (!s) return fail(s.error());
        // Releases the returned value before the clock is read, so the time covers letting go of
        // it as well as creating it.
        s = {};
        kept.push_back(micros_since(start));
    }
    return measurement("halvenor_session_create_warm", std::move(kept), std::nullopt);
}

// Times a complete process from launch to exit for one small write. Each round, including the
// dropped first one, gets its own emptied directory, made before the clock starts.
Result<Measurement> cold_cli_start(const fs::path& data_dir, const fs::path& program, std::uint64_t samples) {
    const char* id = "halvenor_cli_cold_start";
    if (!is_plain_file(program)) return unavailable_measurement(id, kMissingBinary);
    std::vector<std::uint64_t> kept;
    for (std::uint64_t r = 0; r <= samples; ++r) {
        const fs::path dir = data_dir / ("cold-cli-" + std::to_string(r));
        remove_tree(dir);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(KernelError::io_errno(ec.value()));
        // The path goes into a text argument, so one that is not valid UTF-8 is replaced by the
        // current directory.
        const std::string home = platform::is_valid_utf8(dir.native()) ? dir.string() : ".";
        ChildSpec spec =
            plain_child(program.string(), {"--home", home, "--memory-only", "vfs", "write", "boot.txt", "ok"});
        const auto start = std::chrono::steady_clock::now();
        auto out = run_child(spec);
        if (!out) return fail(out.error());
        const std::uint64_t us = micros_since(start);
        // Checked only after the time is taken. A non-zero exit ends the measurement with an
        // error, even in round 0.
        if (out->status != 0) return fail(KernelError::other(kColdStartFailed));
        if (r > 0) kept.push_back(us);
    }
    return measurement(id, std::move(kept), std::nullopt);
}

// Fills the session with n corpus files, then times snapshot, rewrite and rollback together. The
// rollback undoes the rewrite, so each round starts from the same files; changed sets how many of
// them a round touches.
Result<Measurement> vfs_snapshot_rollback(kernel::Kernel& k, std::uint64_t n, const std::string& suffix,
                                          std::uint64_t changed, std::uint64_t samples) {
    if (auto s = k.session_create(kSnapSession, kSnapSession, SessionPolicy::all()); !s) return fail(s.error());
    for (std::uint64_t i = 0; i < n; ++i) {
        const CorpusFile f = corpus_file(i);
        if (auto r = k.vfs_write(kSnapSession, f.path, f.bytes); !r) return fail(r.error());
    }
    std::vector<std::uint64_t> kept;
    for (std::uint64_t r = 0; r <= samples; ++r) {
        const auto start = std::chrono::steady_clock::now();
        auto snap = k.snapshot_create(kSnapSession, std::string("bench"));
        if (!snap) return fail(snap.error());
        if (auto w = rewrite_vfs_files(k, changed); !w) return fail(w.error());
        // Goes back to the snapshot taken in this same round, before the rewrite.
        if (auto back = k.snapshot_rollback(kSnapSession, snap->id); !back) return fail(back.error());
        const std::uint64_t us = micros_since(start);
        if (r > 0) kept.push_back(us);
    }
    return measurement("halvenor_vfs_snapshot_rollback_" + std::to_string(n) + suffix, std::move(kept), std::nullopt);
}

// Runs the same calculation with the compiled module either cached or not. The arguments are taken
// by value because an asio awaitable starts only when awaited, and references could be dangling by
// then.
boost::asio::awaitable<Result<Measurement>> wasm_fib(fs::path data_dir, bool warm, std::uint64_t samples) {
    auto booted = co_await boot_kernel(data_dir / (warm ? "wasm-warm" : "wasm-cold"));
    if (!booted) co_return fail(booted.error());
    std::shared_ptr<kernel::Kernel> k = std::move(*booted);
    const bool is_warm = warm;
    const std::uint64_t count = samples;
    // Work handed to the pool holds a plain pointer: this frame keeps the kernel's handle until the
    // work is done.
    kernel::Kernel* const kp = k.get();
    // The whole loop is handed over as one piece of work, so waiting for a pool thread is not part
    // of any measured time.
    co_return co_await platform::offload([kp, is_warm, count]() -> Result<Measurement> {
        if (auto s = kp->session_create(kWasmSession, kWasmSession, SessionPolicy::all()); !s) return fail(s.error());
        // The warm case makes one call up front to fill the cache; with the dropped round 0, two
        // calls run before the first kept time.
        if (is_warm) {
            if (auto prime = fib_call(*kp, kWasmSession); !prime) return fail(prime.error());
        }
        std::vector<std::uint64_t> kept;
        for (std::uint64_t r = 0; r <= count; ++r) {
            // Clearing before every round makes each cold call prepare the module again. It sits
            // outside the clock, so the clearing itself is not counted.
            if (!is_warm) kp->wasm().clear_cache();
            const auto start = std::chrono::steady_clock::now();
            auto run = fib_call(*kp, kWasmSession);
            const std::uint64_t us = micros_since(start);
            if (!run) return fail(run.error());
            // A missing result also differs from the expected text and is reported as None. The
            // check comes after the time is taken, so it adds nothing to it.
            if (run->result != std::optional<std::string>(kFibExpected))
                return fail(KernelError::other("unexpected fib result " + debug_result(run->result)));
            if (r > 0) kept.push_back(us);
        }
        return measurement(is_warm ? "halvenor_wasm_fib_warm" : "halvenor_wasm_fib_cold", std::move(kept),
                           std::nullopt);
    });
}

// g++ 12 pairs this coroutine frame's allocation and release wrongly once asio's frame allocator
// is inlined into it (a false -Wmismatched-new-delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<Measurement>> headless_browser(std::string id, std::uint64_t samples, fs::path data_dir) {
    // Here id has two uses: it selects what adapter_run executes and it names the measurement. The
    // host is probed first, and a missing browser gives an unavailable measurement, whereas a
    // failing run is an error.
    auto booted = co_await boot_kernel(data_dir / "browser");
    if (!booted) co_return fail(booted.error());
    std::shared_ptr<kernel::Kernel> k = std::move(*booted);
    kernel::Kernel* const kp = k.get();
    const auto report = co_await platform::offload([kp] { return kp->adapters_list(); });
    bool found = false;
    // The entry must both carry the browser id and be marked available; being listed is not
    // enough.
    for (const auto& info : report) found = found || (info.id == "browser" && info.available);
    if (!found) co_return unavailable_measurement(std::move(id), kNoBrowser);

    // The page is written once, before any run, and all runs load this same file.
    auto page =
        co_await platform::offload([kp] { return kp->vfs_write(kBrowserSession, kBrowserPagePath, kBrowserPage); });
    if (!page) co_return fail(page.error());
    // Chooses the file name by the end of the id: headless_browser_screenshot writes shot.png, and
    // any other id writes dom.html.
    const std::string output = id.ends_with("screenshot") ? "shot.png" : "dom.html";
    // An untimed first run takes the cost of a first browser start, so the loop below keeps every
    // round: samples = 5 means six runs and five times.
    auto first = co_await k->adapter_run(kBrowserSession, id, browser_arguments(output));
    if (!first) co_return fail(first.error());
    std::vector<std::uint64_t> kept;
    for (std::uint64_t r = 0; r < samples; ++r) {
        const auto start = std::chrono::steady_clock::now();
        // The id is passed without being moved, since later rounds and the final measurement still
        // need it.
        auto run = co_await k->adapter_run(kBrowserSession, id, browser_arguments(output));
        if (!run) co_return fail(run.error());
        kept.push_back(micros_since(start));
    }
    co_return measurement(std::move(id), std::move(kept), std::nullopt);
}
#pragma GCC diagnostic pop

}  // namespace halvenor::bench
