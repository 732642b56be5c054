// Hostile guests: modules that would take the process's memory, file growth beyond the run's
// budget, and start functions that ignore the deadline or end the run.
#include <gtest/gtest.h>

#include <chrono>

#include "support/wasm_module_bytes.h"
#include "support/wasm_fixture.h"

namespace halvenor::wasm::test {
namespace {

struct Case {
    std::string name;
    std::string module;
    std::string expect;  // the result text, or a part of the Wasm error's text
};

TEST_F(WasmTest, ModulesBeyondTheBoundsFailAsWasmErrors) {
    // Enough fuel for the recursive cases to use up a stack first; with too little they would end
    // as FuelExhausted and miss the expected text.
    limits_.fuel = 50'000'000;
    const std::string deep_locals = module_with_locals(40000, true);
    const std::vector<Case> cases = {
        {"a table of 2^32-1 elements", R"((module (table 4294967295 funcref) (func (export "main"))))",
         "table of 4294967295 elements exceeds the cap of 65536 elements"},
        {"a table just over the cap", R"((module (table 65537 funcref) (func (export "main"))))",
         "exceeds the cap of 65536 elements"},
        {"a quarter of a billion locals", module_with_locals(0x0FFFFFFF, false),
         "declares 268435455 locals; at most 50000 are allowed"},
        {"recursion with 40,000 locals a frame", deep_locals, "value stack exhausted"},
        {"plain endless recursion", R"((module (func $f (export "main") (call $f))))", "call stack exhausted"},
    };
    for (const auto& c : cases) {
        auto r = run(c.module);
        // A module may be refused with an error, or run and trap, which gives a result with the
        // trap's message in its stderr text. Both are accepted, and the kind is checked only where
        // there is an error.
        const std::string text = r ? r->stderr_text : r.error().text();
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::Wasm) << c.name << ": " << text;
        }
        EXPECT_NE(text.find(c.expect), std::string::npos) << c.name << ": " << text;
    }
    // The largest table and frame within the bounds still run.
    EXPECT_TRUE(run(R"((module (table 65536 funcref) (func (export "main"))))"));
    // The bounds are inclusive: 65536 elements and 50000 locals pass, while 65537 elements fail
    // above.
    EXPECT_TRUE(run(module_with_locals(50000, false)));
}

TEST_F(WasmTest, TableGrowthBeyondTheCapYieldsMinusOne) {
    // The operand of table.grow is unsigned, so -1 asks for 4294967295 more elements and the size
    // stays 0. In steps of 10000, six succeed and the seventh would reach 70000, past 65536, so
    // the table stays at 60000. In the last case 1 + 10 exceeds the declared maximum of 10.
    const std::vector<Case> cases = {
        {"grow by -1", R"((module (table $t 0 funcref) (func (export "main") (result i32 i32)
            (table.grow $t (ref.null func) (i32.const -1)) (table.size $t))))",
         "I32(-1),I32(0)"},
        {"grow in steps up to the cap", R"((module (table $t 0 funcref) (func (export "main") (result i32)
            (loop $l (br_if $l (i32.ne (table.grow $t (ref.null func) (i32.const 10000)) (i32.const -1))))
            (table.size $t))))",
         "I32(60000)"},
        {"a declared maximum below the cap holds", R"((module (table $t 1 10 funcref) (func (export "main") (result i32)
            (table.grow $t (ref.null func) (i32.const 10)))))",
         "I32(-1)"},
    };
    for (const auto& c : cases) {
        auto r = run(c.module);
        // Refused growth is an ordinary return value for the guest, so the run must still succeed.
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(r->result.value_or("<none>"), c.expect) << c.name << ": " << r->stderr_text;
    }
}

// Opens "grow.bin" for writing as descriptor *100, then runs `body` (which leaves i32 results).
std::string file_module(const std::string& results, const std::string& body) {
    // Descriptor 3 is the workspace directory, and open flag 1 creates the file if it is absent.
    // The path is the 8 bytes at address 0 and the new descriptor is stored at 100. The iovec
    // covers exactly the second of the two memory pages, so the path, the descriptor and the
    // results at 300 stay clear of the data written. Bodies may use $n and $e, which start at 0.
    return R"((module
        (import "wasi_snapshot_preview1" "path_open"
            (func $open (param i32 i32 i32 i32 i32 i64 i64 i32 i32) (result i32)))
        (import "wasi_snapshot_preview1" "fd_filestat_set_size" (func $size (param i32 i64) (result i32)))
        (import "wasi_snapshot_preview1" "fd_allocate" (func $alloc (param i32 i64 i64) (result i32)))
        (import "wasi_snapshot_preview1" "fd_pwrite" (func $pwrite (param i32 i32 i32 i64 i32) (result i32)))
        (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
        (memory (export "memory") 2)
        (data (i32.const 0) "grow.bin")
        ;; one iovec at 200: 65536 bytes from 65536
        (data (i32.const 200) "\00\00\01\00\00\00\01\00")
        (func $fd (result i32) (i32.load (i32.const 100)))
        (func (export "main") (result )" +
           results + R"() (local $n i32) (local $e i32)
            (drop (call $open (i32.const 3) (i32.const 0) (i32.const 0) (i32.const 8) (i32.const 1)
                              (i64.const 0x1FFFFFFF) (i64.const 0) (i32.const 0) (i32.const 100)))
            )" + body + "))";
}

TEST_F(WasmTest, FileGrowthStaysWithinTheRunsBudget) {
    // 1 MiB, or 1048576 bytes; the offsets in the guest are chosen around this number.
    limits_.max_file_growth_bytes = 1 << 20;
    // EFBIG is 22. Growth counts against the budget wherever it comes from; shrinking gives nothing
    // back, and work inside the file's current size costs nothing.
    auto r = run(file_module("i32 i32 i32 i32 i32 i32 i32 i32 i32", R"(
        (call $size (call $fd) (i64.const 200000000))
        (call $size (call $fd) (i64.const 524288))
        (call $alloc (call $fd) (i64.const 0) (i64.const 0x4000000000000000))
        (call $alloc (call $fd) (i64.const 0x7FFFFFFFFFFFFFFF) (i64.const 0x7FFFFFFFFFFFFFFF))
        (call $alloc (call $fd) (i64.const 0) (i64.const 524288))
        (call $pwrite (call $fd) (i32.const 200) (i32.const 1) (i64.const 983040) (i32.const 300))
        (call $pwrite (call $fd) (i32.const 200) (i32.const 1) (i64.const 983041) (i32.const 300))
        (call $write (call $fd) (i32.const 200) (i32.const 1) (i32.const 300))
        (call $size (call $fd) (i64.const 0)))"));
    ASSERT_TRUE(r) << r.error().text();
    // Setting the size to 524288 uses half the budget, and allocating that same range adds
    // nothing. The write at 983040 ends at exactly 1048576 and uses the other half; one byte
    // further on is refused. The plain write starts at position 0, inside the file, so it still
    // succeeds with the budget used up. The second huge allocation has an offset and length whose
    // sum does not fit a signed 64-bit number, and must give 22 too.
    EXPECT_EQ(r->result, "I32(22),I32(0),I32(22),I32(22),I32(0),I32(0),I32(22),I32(0),I32(0)");
    EXPECT_EQ(std::filesystem::file_size(workspace_ / "grow.bin"), 0u);

    // A writing loop stops at the budget: sixteen writes of 64 KiB, then EFBIG.
    auto loop = run(file_module("i32 i32", R"(
        (block $done (loop $l
            (local.set $e (call $write (call $fd) (i32.const 200) (i32.const 1) (i32.const 300)))
            (br_if $done (local.get $e))
            (local.set $n (i32.add (local.get $n) (i32.const 1)))
            (br $l)))
        (local.get $n) (local.get $e))"));
    ASSERT_TRUE(loop) << loop.error().text();
    // 16 times 65536 is 1048576, and the seventeenth write fails before $n is raised. The previous
    // run had used up its own budget on the same file, so this also shows that each run starts
    // with a fresh one.
    EXPECT_EQ(loop->result, "I32(16),I32(22)");
    EXPECT_EQ(std::filesystem::file_size(workspace_ / "grow.bin"), 1u << 20);
}

TEST_F(WasmTest, StartFunctionHoldsTheDeadlineAndCanEndTheRun) {
    // Far more fuel than the loop can burn in 50 ms, so that the deadline is what ends it.
    limits_.fuel = 50'000'000'000ull;
    limits_.timeout_ms = 50;
    const auto started = std::chrono::steady_clock::now();
    auto endless = run(R"((module (func $s (loop $l (br $l))) (start $s) (func (export "main"))))");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(endless.error().text(), "timeout after 50 ms");
    // A wide margin over 50 ms for slow machines, yet it still catches a start function that runs
    // on past the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // proc_exit in the start function ends the run there: the entry, which traps, never runs.
    limits_.timeout_ms = 5000;
    // The entry is a bare unreachable, so if it ran after the exit, its trap would show up in the
    // outcome.
    auto exiting = [&](int status) {
        return run("(module (import \"wasi_snapshot_preview1\" \"proc_exit\" (func $exit (param i32)))"
                   " (func $s (call $exit (i32.const " +
                   std::to_string(status) + "))) (start $s) (func (export \"main\") unreachable))");
    };
    auto zero = exiting(0);
    ASSERT_TRUE(zero) << zero.error().text();
    EXPECT_EQ(zero->exit_code, 0);
    // No result text, because the entry that could have returned one was not called.
    EXPECT_FALSE(zero->result.has_value());
    EXPECT_EQ(zero->stderr_text, "");
    auto three = exiting(3);
    ASSERT_TRUE(three) << three.error().text();
    // The guest's status is not passed through: 3 becomes exit code 1, and the number itself
    // appears only in the stderr text.
    EXPECT_EQ(three->exit_code, 1);
    EXPECT_EQ(three->stderr_text, "wasm exited with status 3");

    // A start function's trap still fails the run as an instantiation failure.
    auto trap = run(R"((module (func $s unreachable) (start $s) (func (export "main"))))");
    // main is empty here, so the failure can only come from the start function.
    ASSERT_FALSE(trap);
    EXPECT_EQ(trap.error().kind(), ErrorKind::Wasm);
}

TEST_F(WasmTest, TimeoutsBeyondTheClockMeanNoDeadline) {
    // Added to the current time, 2^63 or 2^64 - 1 milliseconds would overflow the clock's range. A
    // deadline wrapped into the past would end the run at once with a time-out, so getting 7 back
    // shows that this does not happen.
    for (std::uint64_t timeout : {std::uint64_t(1) << 63, UINT64_MAX}) {
        limits_.timeout_ms = timeout;
        auto r = run(R"((module (func (export "main") (result i32) i32.const 7)))");
        ASSERT_TRUE(r) << timeout << ": " << r.error().text();
        EXPECT_EQ(r->result, "I32(7)");
    }
}

}  // namespace
}  // namespace halvenor::wasm::test
