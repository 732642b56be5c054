// The compiled tier against the interpreter: the same runs must give the same stdout, stderr,
// exit_code, result and fuel_consumed (or the same error), whichever tier runs them.
#include <sys/stat.h>

#include <fstream>

#include "platform/sha256.h"
#include "support/wasm_fixture.h"

namespace halvenor::wasm::test {
namespace {

// Holds a second runtime with a compiler and a disk cache beside the fixture's runtime_, which
// serves as the reference. A test first calls warm() for a module, then same() or every_budget(),
// which fail if the compiled tier is not ready.
class TiersTest : public WasmTest {
  protected:
    void SetUp() override {
        WasmTest::SetUp();
        native_ = std::make_unique<WasmRuntime>(NativeOptions{.cache_dir = root_.path() / "cache"});
    }
    void TearDown() override {
        // Released before the base fixture is torn down, the reverse of SetUp.
        native_.reset();
        WasmTest::TearDown();
    }

    // Runs once so that the compile starts, and waits for it: later runs are compiled.
    void warm(const std::string& module, const std::optional<std::string>& func = std::nullopt,
              std::vector<std::int32_t> func_args = {}) {
        (void)native_->run(bytes(module), workspace_, {}, {}, limits_, func, func_args);
        native_->wait_for_compiles();
    }

    // Uses limits_ as they are at the moment of the call, so a test sets fuel or deadline first.
    Result<WasmRunResult> on(WasmRuntime& rt, const std::string& module, const std::optional<std::string>& func,
                             std::vector<std::int32_t> func_args, std::vector<std::string> args = {},
                             std::string stdin_bytes = {}) {
        return rt.run(bytes(module), workspace_, args, stdin_bytes, limits_, func, func_args);
    }

    // Both tiers on the same run; the compiled one must really have run.
    void same(const std::string& module, const std::optional<std::string>& func = std::nullopt,
              std::vector<std::int32_t> func_args = {}, std::vector<std::string> args = {},
              std::string stdin_bytes = {}) {
        // The counter is read around the compiled run only. Without it, a silent fall back to the
        // interpreter would compare the interpreter with itself and pass. Both runs share one
        // workspace, so a guest that depends on files it left there needs a reset in between.
        const auto before = native_->native_runs();
        auto compiled = on(*native_, module, func, func_args, args, stdin_bytes);
        ASSERT_EQ(native_->native_runs(), before + 1) << "the compiled tier did not take the run";
        auto interpreted = on(runtime_, module, func, func_args, args, stdin_bytes);
        expect_same(interpreted, compiled);
    }

    static void expect_same(const Result<WasmRunResult>& a, const Result<WasmRunResult>& b) {
        // The message is built only when the check fails, that is when exactly one side holds an
        // error, and it picks that side.
        ASSERT_EQ(a.has_value(), b.has_value()) << (a ? b.error().text() : a.error().text());
        if (!a) {
            EXPECT_EQ(a.error().kind(), b.error().kind());
            EXPECT_EQ(a.error().text(), b.error().text());
            return;
        }
        EXPECT_EQ(a->stdout_text, b->stdout_text);
        EXPECT_EQ(a->stderr_text, b->stderr_text);
        EXPECT_EQ(a->exit_code, b->exit_code);
        EXPECT_EQ(a->result, b->result);
        // Fuel is compared exactly, so compiled code must charge the same units as the interpreter
        // on the path taken.
        EXPECT_EQ(a->fuel_consumed, b->fuel_consumed);
    }

    // Every budget from 0 to `up_to`, so that the boundary between finishing and running out is
    // exactly where the interpreter puts it.
    void every_budget(const std::string& module, std::uint64_t up_to, const std::optional<std::string>& func = {},
                      std::vector<std::int32_t> func_args = {}) {
        // Warmed under the caller's limits, before the loop brings the budget down to 0.
        warm(module, func, func_args);
        for (std::uint64_t fuel = 0; fuel <= up_to; ++fuel) {
            SCOPED_TRACE("fuel " + std::to_string(fuel));
            limits_.fuel = fuel;
            same(module, func, func_args);
            // A failed ASSERT returns only from same(), so the loop has to stop itself or it would
            // repeat the failure for each further budget.
            if (HasFatalFailure()) return;
        }
        limits_ = {};
    }

    // A pointer, so that SetUp can build the runtime late and TearDown can destroy it early.
    std::unique_ptr<WasmRuntime> native_;
};

// Two recursive calls per level with a base case below 2; fib(10) is 55. Its only export is "fib",
// so the tests have to name it.
const std::string kFib = R"((module
  (func $fib (export "fib") (param i32) (result i32)
    (if (result i32) (i32.lt_s (local.get 0) (i32.const 2))
      (then (local.get 0))
      (else (i32.add (call $fib (i32.sub (local.get 0) (i32.const 1)))
                     (call $fib (i32.sub (local.get 0) (i32.const 2)))))))))";

// Loops, nested blocks with values (branches that drop and keep), br_table with and without
// drops on its default, select, locals, globals and every number type's result.
const std::string kControl = R"((module
  (global $g (mut i64) (i64.const 5))
  (func (export "sum") (param i32) (result i32) (local i32)
    (block $done
      (loop $again
        (br_if $done (i32.eqz (local.get 0)))
        (local.set 1 (i32.add (local.get 1) (local.get 0)))
        (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
        (br $again)))
    (local.get 1))
  (func (export "pick") (param i32) (result i32)
    (block $c (result i32)
      (block $b (result i32)
        (block $a (result i32)
          (i32.const 100) (i32.const 7) (local.get 0)
          (br_table $a $b $c))
        (drop) (i32.const 1) (br 1))
      (i32.add (i32.const 2)))
    (i32.add (i32.const 1000)))
  (func (export "table_plain") (param i32) (result i32)
    (block $z (block $y (block $x (br_table $x $y $z (local.get 0))) (return (i32.const 10)))
      (return (i32.const 20)))
    (i32.const 30))
  (func (export "keep") (param i32) (result i32)
    (block $out (result i32)
      (i32.const 1) (i32.const 2) (i32.const 3)
      (br_if $out (local.get 0))
      (drop) (drop)))
  (func (export "mixed") (param i32) (result i64)
    (global.set $g (i64.mul (global.get $g) (i64.extend_i32_s (local.get 0))))
    (select (global.get $g) (i64.const -2) (i32.gt_s (local.get 0) (i32.const 0))))
  (func (export "f32") (result f32) (f32.div (f32.const 1) (f32.const 3)))
  (func (export "f64") (result f64) (f64.sqrt (f64.const 2)))
  (func (export "empty_else") (param i32) (result i32)
    (if (local.get 0) (then (nop)) (else))
    (local.get 0))
  (func (export "void") (param i32) (drop (local.get 0))))
)";

// One export per kind of trap. The table has three slots: 0 matches type $t, 1 holds a function
// with another signature, and 2 is left empty. "overflow" divides -2^31 by -1, whose result 2^31
// does not fit an i32; "big" converts 1e30, beyond the range of a u64. $deep has no base case, so
// only a limit can end it.
const std::string kTraps = R"((module
  (memory 1)
  (type $t (func (result i32)))
  (table 3 funcref) (elem (i32.const 0) $one $two)
  (func $one (result i32) (i32.const 1))
  (func $two (param i32) (result i32) (local.get 0))
  (func $deep (param i32) (result i32) (i32.add (call $deep (i32.add (local.get 0) (i32.const 1))) (i32.const 1)))
  (func (export "unreachable") (i32.const 1) (drop) (unreachable))
  (func (export "div") (param i32) (result i32) (i32.div_s (i32.const 7) (local.get 0)))
  (func (export "overflow") (result i32) (i32.div_s (i32.const 0x80000000) (i32.const -1)))
  (func (export "nan") (result i32) (i32.trunc_f32_s (f32.const nan)))
  (func (export "big") (result i64) (i64.trunc_f64_u (f64.const 1e30)))
  (func (export "load") (param i32) (result i32) (i32.load offset=4 (local.get 0)))
  (func (export "store") (param i32) (i64.store (local.get 0) (i64.const 1)))
  (func (export "indirect") (param i32) (result i32) (call_indirect (type $t) (local.get 0)))
  (func (export "deep") (result i32) (call $deep (i32.const 0))))
)";

TEST_F(TiersTest, RecursionAndControlFlowAgree) {
    warm(kFib, "fib", {20});
    same(kFib, "fib", {20});
    same(kFib, "fib", {1});
    // One warm-up is enough for the whole module: the other exports below are also expected to run
    // compiled.
    warm(kControl, "sum", {10});
    for (std::int32_t n : {0, 1, 50}) same(kControl, "sum", {n});
    // 0 leaves $a with 7, which is dropped for a 1, giving 1001. 1 leaves $b with 7 and adds 2,
    // giving 1009. From 2 on the default leaves $c with 7, giving 1007. In each case the 100 below
    // the kept value must be discarded.
    for (std::int32_t n : {0, 1, 2, 3, 9}) same(kControl, "pick", {n});
    for (std::int32_t n : {0, 1, 2, 5}) same(kControl, "table_plain", {n});
    // With 1 the branch keeps the 3 and discards the 1 and 2 under it; with 0 two drops leave the
    // 1.
    for (std::int32_t n : {0, 1}) same(kControl, "keep", {n});
    // 3 gives 5 * 3 = 15. With -4 the global becomes -20, but select picks -2.
    for (std::int32_t n : {3, -4}) same(kControl, "mixed", {n});
    same(kControl, "f32");
    same(kControl, "f64");
    for (std::int32_t n : {0, 1}) same(kControl, "empty_else", {n});
    same(kControl, "void", {1});
    // same() expects the native run counter to rise even for this refused call and the next one.
    same(kControl, "sum", {1, 2});     // parameter mismatch
    same(kControl, "missing", {});     // no such entry
}

TEST_F(TiersTest, TrapsOfEachKindAgree) {
    warm(kTraps, "unreachable");
    same(kTraps, "unreachable");
    same(kTraps, "div", {0});
    same(kTraps, "div", {2});
    same(kTraps, "overflow");
    same(kTraps, "nan");
    same(kTraps, "big");
    // With offset 4 and four bytes to read, the last good address is 65528, so 65532 and 65533
    // trap. -1 is 4294967295 as an address; adding the offset in 32 bits would wrap it to 3 and
    // wrongly succeed.
    for (std::int32_t at : {0, 65532, 65533, -1}) same(kTraps, "load", {at});
    // Eight bytes from 65528 end exactly at the page's end; from 65529 they go one byte over.
    for (std::int32_t at : {65528, 65529}) same(kTraps, "store", {at});
    // In order: a good call, a wrong signature, an empty slot, and two indexes outside the table,
    // with -1 taken as unsigned.
    for (std::int32_t i : {0, 1, 2, 3, -1}) same(kTraps, "indirect", {i});
    // Equal fuel_consumed requires both tiers to give up at the same point of the recursion.
    same(kTraps, "deep");
}

TEST_F(TiersTest, EveryFuelBudgetEndsAtTheSamePlace) {
    // fib(6) makes 25 calls, so the budgets run out at many different depths of the call stack.
    every_budget(kFib, 260, "fib", {6});
    every_budget(kControl, 200, "sum", {6});
    // 1 goes through a listed label and 7 through the default, two separate paths that each have
    // values to discard.
    every_budget(kControl, 60, "pick", {1});
    every_budget(kControl, 60, "pick", {7});
    // Here fuel competes with a trap: a budget that is too small must report exhaustion, and one
    // that reaches the division must report the trap.
    every_budget(kTraps, 40, "div", {0});
    every_budget(kTraps, 40, "indirect", {1});
}

TEST_F(TiersTest, MemoryGrowthStopsAtTheCap) {
    const std::string grow = R"((module (memory 1)
      (func (export "run") (result i32) (local i32)
        (loop $more
          (if (i32.ne (memory.grow (i32.const 1)) (i32.const -1))
            (then (local.set 0 (i32.add (local.get 0) (i32.const 1))) (br $more))))
        (i32.store (i32.sub (i32.mul (memory.size) (i32.const 65536)) (i32.const 4)) (local.get 0))
        (i32.load (i32.sub (i32.mul (memory.size) (i32.const 65536)) (i32.const 4))))))";
    // Five pages: the guest starts with one and grows four times before getting -1. It then stores
    // that 4 in the last word of memory, at 327676, and reads it back, which also shows that the
    // final page is usable up to its end.
    limits_.max_memory_bytes = 5 * 65536;
    warm(grow);
    same(grow);
    const std::string too_big = R"((module (memory 6) (func (export "run"))))";
    warm(too_big);
    // Calls on() directly and not same(): six pages exceed the cap of five, and only the outcome
    // is compared, not which tier handled it.
    auto compiled = on(*native_, too_big, {}, {});
    auto interpreted = on(runtime_, too_big, {}, {});
    expect_same(interpreted, compiled);
}

TEST_F(TiersTest, WasiCallsAgree) {
    // Output, arguments, the clock and a proc_exit, through the one WASI host.
    const std::string guest = R"((module
      (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
      (import "wasi_snapshot_preview1" "args_sizes_get" (func $sizes (param i32 i32) (result i32)))
      (import "wasi_snapshot_preview1" "clock_time_get" (func $clock (param i32 i64 i32) (result i32)))
      (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
      (memory (export "memory") 1)
      (data (i32.const 16) "hello\n")
      (func (export "_start")
        (i32.store (i32.const 0) (i32.const 16)) (i32.store (i32.const 4) (i32.const 6))
        (drop (call $write (i32.const 1) (i32.const 0) (i32.const 1) (i32.const 8)))
        (drop (call $write (i32.const 2) (i32.const 0) (i32.const 1) (i32.const 8)))
        (drop (call $sizes (i32.const 32) (i32.const 36)))
        (drop (call $clock (i32.const 1) (i64.const 1) (i32.const 40)))
        (call $exit (i32.load (i32.const 32)))))
    )";
    // The guest exits with the argument count that args_sizes_get stored at 32, so the count
    // becomes visible in the outcome. The time goes to address 40 and is never printed, since two
    // runs would read different values.
    warm(guest);
    same(guest);
    same(guest, std::nullopt, {}, {"a", "b"});
    // Output already written before the fuel ends is not compared, because a failed run carries
    // only its error.
    every_budget(guest, 60);
}

TEST_F(TiersTest, StartFunctionRunsUnderTheSameFuel) {
    const std::string module = R"((module (global $n (mut i32) (i32.const 0))
      (func $init (global.set $n (i32.const 41)))
      (start $init)
      (func (export "run") (result i32) (i32.add (global.get $n) (i32.const 1)))))";
    // The lowest budgets run out in or before $init, the higher ones in or after "run", so the
    // handover between the two is covered at each unit.
    every_budget(module, 20);
}

TEST_F(TiersTest, DeadlinesStopLoopsAndCalls) {
    const std::string loop = R"((module (func (export "run") (loop $l (br $l)))))";
    const std::string calls = R"((module
      (func $f (param i32) (result i32) (if (result i32) (local.get 0) (then (call $f (i32.sub (local.get 0) (i32.const 1)))) (else (i32.const 0))))
      (func (export "run") (loop $l (drop (call $f (i32.const 100))) (br $l)))))";
    // 2^60 units can't be spent in 30 ms, which leaves the deadline as the only way to stop.
    limits_.fuel = std::uint64_t(1) << 60;
    limits_.timeout_ms = 30;
    // The first module only branches back and the second spends its time in recursion 100 levels
    // deep, so the deadline has to be noticed in both places. The warm-up run times out as well,
    // and its result is ignored.
    for (const auto* module : {&loop, &calls}) {
        warm(*module);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = on(*native_, *module, {}, {});
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "timeout after 30 ms");
        EXPECT_LT(took, std::chrono::seconds(2));
    }
}

#ifdef HALVENOR_GUEST_DIR
TEST_F(TiersTest, CGuestAgrees) {
    std::ifstream in(std::string(HALVENOR_GUEST_DIR) + "/tiers.wasm", std::ios::binary);
    // The empty braces make the end-of-stream iterator, so the whole file is read.
    const std::string module((std::istreambuf_iterator<char>(in)), {});
    // A file that can't be opened also reads as empty and is caught here.
    ASSERT_FALSE(module.empty());
    warm(module);
    same(module, std::nullopt, {}, {"one"}, "input");
    same(module, std::nullopt, {}, {"one", "two"}, "");  // exits with status 7
    // Read after the interpreter's run, which came last in the same workspace.
    EXPECT_EQ(read_file(workspace_ / "note.txt"), "kept\n");
}

// The WASI guests the rest of the suite runs, each tier from a fresh workspace: what they print,
// what they leave behind and how they end must not depend on the tier.
TEST_F(TiersTest, ExistingCGuestsAgree) {
    struct Case {
        const char* guest;
        std::vector<std::string> args;
        std::string stdin_bytes;
        bool read_only = false;
        std::uint64_t timeout_ms = 10'000;
    };
    const Case cases[] = {
        {"hello", {"one", "two words"}, "piped input"},
        {"hello", {"fail"}, ""},
        {"files", {}, ""},
        {"escape", {}, ""},
        {"readonly", {}, "", true},
        {"sleeper", {}, "", false, 200},
    };
    // Starts from nothing, because creating the symlink and the fifo would fail if they were still
    // there. secret.txt lies beside the workspace, not in it, and outlink points out to it. The
    // ASSERT leaves only this lambda, not the test.
    const auto fresh_workspace = [&] {
        std::filesystem::remove_all(workspace_);
        std::filesystem::create_directories(workspace_ / "a");
        write_file(workspace_ / "input.txt", "from the host\n");
        write_file(root_.path() / "secret.txt", "secret");
        std::filesystem::create_symlink(root_.path() / "secret.txt", workspace_ / "outlink");
        ASSERT_EQ(::mkfifo((workspace_ / "fifo").c_str(), 0644), 0);
    };
    const auto listing = [&] {
        std::string out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(workspace_)) {
            out += e.path().lexically_relative(workspace_).string();
            // is_regular_file follows links, so outlink has to be excluded by hand; the fifo must
            // not be opened either, as reading it would wait for a writer.
            if (e.is_regular_file() && !e.is_symlink()) out += "=" + read_file(e.path());
            out += "\n";
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest);
        const std::string module = read_file(std::filesystem::path(HALVENOR_GUEST_DIR) / (std::string(c.guest) + ".wasm"));
        ASSERT_FALSE(module.empty());
        limits_.timeout_ms = c.timeout_ms;
        fresh_workspace();
        warm(module);
        // The reset is repeated before each tier, since the warm-up and the other tier's run may
        // have changed the files. The listing is taken before the next reset wipes it.
        auto in = [&](WasmRuntime& rt) {
            fresh_workspace();
            auto r = rt.run(bytes(module), workspace_, c.args, c.stdin_bytes, limits_, std::nullopt, {}, c.read_only);
            return std::pair(std::move(r), listing());
        };
        const auto before = native_->native_runs();
        auto [compiled, compiled_files] = in(*native_);
        ASSERT_EQ(native_->native_runs(), before + 1) << "the compiled tier did not take the run";
        auto [interpreted, interpreted_files] = in(runtime_);
        expect_same(interpreted, compiled);
        EXPECT_EQ(interpreted_files, compiled_files);
    }
    limits_ = {};
}
#endif

TEST_F(TiersTest, ObjectsAreCachedPrivatelyAndCheckedBeforeLoading) {
    warm(kFib, "fib", {3});
    ASSERT_EQ(native_->native_compiles(), 1u);
    // The object's file name starts with the SHA-256 of the module's bytes, so different input
    // leads to a different object.
    const std::string key = platform::sha256_hex(kFib);
    std::filesystem::path object;
    for (const auto& e : std::filesystem::directory_iterator(root_.path() / "cache"))
        if (e.path().extension() == ".so") object = e.path();
    ASSERT_FALSE(object.empty());
    EXPECT_EQ(object.filename().string().rfind(key, 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((root_.path() / "cache").c_str(), &st), 0);
    // The mask removes the file type bits. Neither group nor others get any access to the
    // directory or the object.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(object.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A new process (a new runtime) loads it from disk at once: its first run is compiled.
    {
        // Shares the directory with native_ but nothing in memory. There is no wait here: the very
        // first run has to be native, with no compile counted.
        WasmRuntime again(NativeOptions{.cache_dir = root_.path() / "cache"});
        auto r = again.run(bytes(kFib), workspace_, {}, {}, limits_, "fib", {10});
        ASSERT_TRUE(r);
        EXPECT_EQ(again.native_runs(), 1u);
        EXPECT_EQ(again.native_compiles(), 0u);
    }
    // A damaged object is never loaded: that run is interpreted and the object rebuilt.
    {
        // Opening for both reading and writing keeps the contents; writing alone would truncate
        // the file. One changed byte must be enough for the object to be refused.
        std::fstream f(object, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x7f');
    }
    {
        WasmRuntime again(NativeOptions{.cache_dir = root_.path() / "cache"});
        auto r = again.run(bytes(kFib), workspace_, {}, {}, limits_, "fib", {10});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result, "I32(55)");
        // The correct result above came from the interpreter; the rebuild runs in the background
        // and is counted only after the wait.
        EXPECT_EQ(again.native_runs(), 0u);
        again.wait_for_compiles();
        EXPECT_EQ(again.native_compiles(), 1u);
    }
    // clear_cache drops the in-memory objects only: the next run loads from disk again.
    native_->clear_cache();
    const auto before = native_->native_runs();
    // No warm-up comes first, so a native run here can only use the object that `again` has just
    // rebuilt on disk.
    ASSERT_TRUE(on(*native_, kFib, "fib", {4}));
    EXPECT_EQ(native_->native_runs(), before + 1);
}

// A process killed mid-compile leaves its build directory; the next process's first compile
// removes it, but never one a compile may still be using.
TEST_F(TiersTest, StaleBuildDirectoriesGoAtTheFirstCompile) {
    namespace fs = std::filesystem;
    const fs::path cache = root_.path() / "cache";
    fs::create_directories(cache);
    // Sets exactly 0700, whatever the umask gave, the same mode the runtime's own cache directory
    // has.
    fs::permissions(cache, fs::perms::owner_all, fs::perm_options::replace);
    // Only the first has both the "build-" prefix and an old time. The second is recent and the
    // third has another prefix, so each condition is tested alone.
    for (const char* name : {"build-Stale1", "build-Young1", "keep-Stale1"}) {
        fs::create_directory(cache / name);
        // Puts a file inside, so that removal has to be recursive.
        std::ofstream(cache / name / "module.c") << "int x;";
    }
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(3);
    // Set after the files are written, because creating an entry in a directory renews its
    // modification time.
    fs::last_write_time(cache / "build-Stale1", old);
    fs::last_write_time(cache / "keep-Stale1", old);
    // The clean-up is tied to a compile, so an uncached module is needed to trigger it.
    warm(kFib, "fib", {3});
    ASSERT_EQ(native_->native_compiles(), 1u);
    EXPECT_FALSE(fs::exists(cache / "build-Stale1"));
    EXPECT_TRUE(fs::exists(cache / "build-Young1"));
    EXPECT_TRUE(fs::exists(cache / "keep-Stale1"));
}

TEST_F(TiersTest, WithoutACompilerRunsStayInterpreted) {
    // A compiler that can't be started must not make runs fail; they keep giving correct results
    // from the interpreter.
    WasmRuntime rt(NativeOptions{.cache_dir = root_.path() / "cache", .compiler = "no-such-compiler-here"});
    // The second round matters: it starts after the failed compile has finished, when a usable
    // object would have been picked up.
    for (int i = 0; i < 2; ++i) {
        auto r = rt.run(bytes(kFib), workspace_, {}, {}, limits_, "fib", {10});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result, "I32(55)");
        rt.wait_for_compiles();
    }
    EXPECT_EQ(rt.native_runs(), 0u);
}

}  // namespace
}  // namespace halvenor::wasm::test
