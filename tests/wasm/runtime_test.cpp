// The runner with modules in WebAssembly text: entry choice, results, traps, fuel and deadline,
// the memory cap, output caps and the cache.
#include <gtest/gtest.h>

#include "support/wasm_fixture.h"

namespace halvenor::wasm::test {
namespace {

// Must come first in a module's text: the text format wants imports ahead of the module's own
// memories and functions.
const std::string kWriteImport =
    R"((import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32))))";

// A module whose "_start" writes `len` bytes at memory offset 64 to stream `fd`, then runs `tail`.
std::string writer(int fd, std::size_t len, const std::string& data_setup, const std::string& tail = "") {
    // Memory is laid out by hand: one iovec at address 0 holding {64, len}, the written count at
    // 8, and the payload from 64 on, clear of both. `data_setup` lands at module level, so it can
    // hold data segments or whole functions, while `tail` lands inside the body of "_start", after
    // the write. The errno from fd_write is dropped, so a refused write shows only as missing
    // output. Sixteen pages make 1 MiB, which 64 + `len` has to stay within.
    return "(module " + kWriteImport + R"( (memory (export "memory") 16) )" + data_setup +
           R"( (func (export "_start") (i32.store (i32.const 0) (i32.const 64)) (i32.store (i32.const 4) (i32.const )" +
           std::to_string(len) + ")) (drop (call $fd_write (i32.const " + std::to_string(fd) +
           ") (i32.const 0) (i32.const 1) (i32.const 8))) " + tail + "))";
}

// Has no exit of its own, so a run of it can end only through fuel or the deadline.
const std::string kLoop = R"((module (func (export "run") (loop $l (br $l)))))";

TEST_F(WasmTest, EntryChoiceAndMissingExports) {
    struct Case {
        std::string module;
        std::optional<std::string> func;
        std::string expect;  // result text or error text
    };
    // The first module exports "_start" as a global, which must not count as an entry, so "run" is
    // taken and gives 5. In the second, "_start" wins over "main" although "main" is declared
    // first. The last asks for "nope" by name: the existing "run" is no fallback for an explicit
    // choice. With no name given, the error text puts 'main' in the place of the requested name.
    const std::vector<Case> cases = {
        {R"((module (global (export "_start") i32 (i32.const 0)) (func (export "run") (result i32) i32.const 5)))",
         std::nullopt, "I32(5)"},
        {R"((module (func (export "main") (result i32) i32.const 9) (func (export "_start") (result i32) i32.const 1)))",
         std::nullopt, "I32(1)"},
        {R"((module (func (export "other"))))", std::nullopt,
         "module does not export 'main', '_start', 'run', or 'main'"},
        {R"((module (func (export "run") (result i32) i32.const 1)))", std::string("nope"),
         "module does not export 'nope', '_start', 'run', or 'main'"},
    };
    for (const auto& c : cases) {
        auto r = run(c.module, c.func);
        // Folds the three outcomes (a result, no result, an error) into one string, so that a
        // single column can hold what is expected.
        const std::string got = r ? r->result.value_or("<null>") : r.error().text();
        EXPECT_EQ(got, c.expect) << c.module;
    }
}

TEST_F(WasmTest, ResultTextsAndParameterChecks) {
    // Several results are joined by commas in declaration order, each with its type. "f" takes an
    // i64 and "none" returns nothing; both serve the edge cases below.
    const std::string m = R"((module
        (func (export "pair") (result i32 i32) i32.const 1 i32.const 2)
        (func (export "mixed") (result i32 i64) i32.const 1 i64.const -2)
        (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add)
        (func (export "f") (param i32 i64))
        (func (export "none"))))";
    auto pair = run(m, "pair");
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ(pair->result, "I32(1),I32(2)");
    EXPECT_EQ(run(m, "mixed")->result, "I32(1),I64(-2)");
    auto add = run(m, "add", {40, 2});
    ASSERT_TRUE(add);
    EXPECT_EQ(add->result, "I32(42)");
    EXPECT_EQ(add->exit_code, 0);
    // The text of "add" shows three instructions and the charge is 5, so fuel follows the
    // interpreter's own instruction count and can't be read off the module text.
    EXPECT_EQ(add->fuel_consumed, 5u);  // one unit per interpreter instruction
    auto none = run(m, "none");
    ASSERT_TRUE(none);
    // No results means an absent value, not an empty string.
    EXPECT_FALSE(none->result.has_value());

    // Two arguments are given and two are declared, yet the call is refused: arguments are 32-bit
    // and the second parameter is an i64. The message is the one used for a wrong count.
    auto f = run(m, "f", {1, 2});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(f.error().text(), "invalid argument: export f expects 2 params");
    EXPECT_EQ(run(m, "add", {1}).error().text(), "invalid argument: export add expects 2 params");
}

TEST_F(WasmTest, TrapsBecomeGuestFailuresWithCapturedStderr) {
    // A trap is not an error of the runner: the call returns a value with exit_code 1. The trap's
    // message is added straight after what the guest wrote to stderr, with no separator, and no
    // result is set.
    auto r = run(writer(2, 4, R"((data (i32.const 64) "oops"))", "unreachable"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->stderr_text, "oopsunreachable executed");
    EXPECT_FALSE(r->result.has_value());

    auto div = run(R"((module (func (export "run") (result i32) i32.const 1 i32.const 0 i32.div_s)))");
    ASSERT_TRUE(div);
    EXPECT_EQ(div->exit_code, 1);
    EXPECT_EQ(div->stderr_text, "integer divide by zero");
}

// Any status but 0 is tested here through 3: it becomes exit_code 1, and the number itself
// survives only in the stderr text. Status 0 is a normal end without a result. The `unreachable`
// after the call would change both outcomes if proc_exit ever returned to the guest.
TEST_F(WasmTest, ProcExitStatus) {
    const std::string exit_with =
        "(module (import \"wasi_snapshot_preview1\" \"proc_exit\" (func $exit (param i32)))"
        " (func (export \"_start\") (call $exit (i32.const STATUS)) unreachable))";
    auto with = [&](const std::string& status) {
        std::string m = exit_with;
        // Replaces the six letters of the placeholder in a fresh copy, so the template can be used
        // again.
        m.replace(m.find("STATUS"), 6, status);
        return run(m);
    };
    auto three = with("3");
    ASSERT_TRUE(three);
    EXPECT_EQ(three->exit_code, 1);
    EXPECT_EQ(three->stderr_text, "wasm exited with status 3");
    auto zero = with("0");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->exit_code, 0);
    EXPECT_FALSE(zero->result.has_value());
}

TEST_F(WasmTest, FuelBudgets) {
    // The budgets cover different slice sizes (see the FuelSlice test): 0 gives a slice of 1,
    // 5,000 fits in a single slice, and 100,000 takes ten slices of 10,000. Running out is an
    // error, unlike a trap.
    for (std::uint64_t fuel : {0ull, 5000ull, 100000ull}) {
        limits_.fuel = fuel;
        auto r = run(kLoop);
        ASSERT_FALSE(r) << fuel;
        EXPECT_EQ(r.error().kind(), ErrorKind::FuelExhausted) << fuel;
        EXPECT_EQ(r.error().text(), "fuel exhausted");
    }
    // A large budget is spent as a finite loop needs it, and never beyond the budget.
    limits_.fuel = 50'000'000;
    const std::string counted = R"((module (func (export "run") (result i32) (local i32)
        (loop $l (local.set 0 (i32.add (local.get 0) (i32.const 1)))
                 (br_if $l (i32.lt_u (local.get 0) (i32.const 1000000))))
        local.get 0)))";
    auto r = run(counted);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->result, "I32(1000000)");
    // A million rounds of about eight instructions each come to some 8 million units. The upper
    // bound lies well under the 50 million budget, so the reported figure has to be what was spent
    // and not what was granted.
    EXPECT_GT(r->fuel_consumed, 1'000'000u);
    EXPECT_LT(r->fuel_consumed, 10'000'000u);
    // The same loop with too little fuel for it.
    limits_.fuel = 1'000'000;
    EXPECT_EQ(run(counted).error().kind(), ErrorKind::FuelExhausted);
}

// The four values fit one rule: a twentieth of the budget, raised to at least 10,000, then cut to
// the budget itself, and never 0. So 100,000 / 20 = 5,000 becomes 10,000, while a budget of 5,000
// stays 5,000.
TEST(FuelSlice, FollowsTheBudget) {
    EXPECT_EQ(fuel_slice(50'000'000), 2'500'000u);
    EXPECT_EQ(fuel_slice(100'000), 10'000u);
    EXPECT_EQ(fuel_slice(5000), 5000u);
    EXPECT_EQ(fuel_slice(0), 1u);
}

TEST_F(WasmTest, DeadlineStopsEndlessAndLateCalls) {
    // So much fuel that the 1 ms deadline is reached first; otherwise the error would be
    // FuelExhausted.
    limits_.fuel = 5'000'000'000ull;
    limits_.timeout_ms = 1;
    const auto start = std::chrono::steady_clock::now();
    auto r = run(kLoop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(r.error().text(), "timeout after 1 ms");
    // Two seconds is generous for a 1 ms deadline, so a slow machine passes but a loop that isn't
    // interrupted does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    limits_.timeout_ms = 0;  // counts as 1 ms
    EXPECT_EQ(run(kLoop).error().text(), "timeout after 1 ms");

    // Returns normally, but only after the deadline: still a time-out.
    limits_.timeout_ms = 1;
    // Three million rounds cost roughly 24 million units, far below the 5 billion still set, so
    // only the deadline can make this run fail.
    const std::string late = R"((module (func (export "run") (result i32) (local i32)
        (loop $l (local.set 0 (i32.add (local.get 0) (i32.const 1)))
                 (br_if $l (i32.lt_u (local.get 0) (i32.const 3000000))))
        local.get 0)))";
    EXPECT_EQ(run(late).error().kind(), ErrorKind::Timeout);
}

TEST_F(WasmTest, StartFunctionRunsUnderFuel) {
    limits_.fuel = 200'000;
    // "run" is empty, so the fuel can only be used up by the start function, before the entry is
    // called.
    auto endless = run(R"((module (func $s (loop $l (br $l))) (start $s) (func (export "run"))))");
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind(), ErrorKind::FuelExhausted);

    // What the start function spends counts, and the entry may only spend what is left.
    const std::string spender = R"((module (global $g (mut i32) (i32.const 0))
        (func $s (local i32) (loop $l (local.set 0 (i32.add (local.get 0) (i32.const 1)))
                 (br_if $l (i32.lt_u (local.get 0) (i32.const 10000)))) (global.set $g (local.get 0)))
        (start $s)
        (func (export "run") (result i32) global.get $g)))";
    auto ok = run(spender);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->result, "I32(10000)");
    // "run" is a single global.get; a figure this high must include the 10,000 rounds of the start
    // function.
    EXPECT_GT(ok->fuel_consumed, 50'000u);
    // Pins the boundary from both sides: one unit less than the run needs fails, and exactly that
    // amount succeeds with nothing left over.
    limits_.fuel = ok->fuel_consumed - 1;
    EXPECT_EQ(run(spender).error().kind(), ErrorKind::FuelExhausted);
    limits_.fuel = ok->fuel_consumed;
    auto exact = run(spender);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->fuel_consumed, limits_.fuel);
}

TEST_F(WasmTest, MemoryCapAndCounts) {
    // Growth beyond 16 MiB fails with -1 and the guest goes on.
    auto grow = run(R"((module (memory 1) (func (export "run") (result i32 i32)
        (memory.grow (i32.const 300)) (memory.grow (i32.const 255)))))");
    ASSERT_TRUE(grow) << grow.error().text();
    // The cap of 16 MiB is 256 pages of 64 KiB. 1 + 300 is above it, so that call gives -1 and
    // leaves the size alone; 1 + 255 reaches it exactly and gives the old size, 1.
    EXPECT_EQ(grow->result, "I32(-1),I32(1)");

    // A minimum size above the cap fails before any guest code runs, so it is an error and not a
    // trap with an exit code.
    auto big = run(R"((module (memory 300) (func (export "run"))))");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), ErrorKind::Wasm);

    auto four = run(R"((module (memory 1) (memory 1) (memory 1) (memory 1) (func (export "run"))))");
    EXPECT_TRUE(four) << four.error().text();
    auto five = run(R"((module (memory 1) (memory 1) (memory 1) (memory 1) (memory 1) (func (export "run"))))");
    EXPECT_FALSE(five);

    std::string tables = "(module ";
    for (int i = 0; i < 17; ++i) tables += "(table 1 funcref) ";
    EXPECT_FALSE(run(tables + "(func (export \"run\")))"));
    // Each "(table 1 funcref) " is 18 characters with its space, so this drops one table: 16 are
    // accepted where 17 were refused.
    EXPECT_TRUE(run(tables.substr(0, tables.size() - 18) + "(func (export \"run\")))"));
}

TEST_F(WasmTest, OutputIsCutAtTheCap) {
    // The start function does nothing, so the payload is untouched zero memory. The cap is 256
    // KiB, and going over it cuts the output without failing the run.
    auto r = run(writer(1, 300000, R"((func $fill) (start $fill))", ""));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_text.size(), 262144u);

    // 262,143 bytes of 'a' and then a two-byte character: the cut leaves its first byte.
    const std::string fill = R"((func $fill (memory.fill (i32.const 64) (i32.const 97) (i32.const 262143))
        (i32.store8 (i32.const 262207) (i32.const 0xC3)) (i32.store8 (i32.const 262208) (i32.const 0xA9))) (start $fill))";
    // 'a' fills 64 to 262206, and the two bytes of the character follow at 262207 and 262208. The
    // cap of 262,144 keeps only the first of them, which is not valid UTF-8 alone and becomes
    // U+FFFD. The trap message still appears whole after the cut output, so the cap does not eat
    // it.
    auto cut = run(writer(2, 262145, fill, "unreachable"));
    ASSERT_TRUE(cut) << cut.error().text();
    EXPECT_EQ(cut->stderr_text, std::string(262143, 'a') + "\xEF\xBF\xBD" + "unreachable executed");
}

TEST_F(WasmTest, CacheKeysOnExactBytes) {
    const std::string text = R"((module (func (export "run") (result i32) i32.const 3)))";
    ASSERT_TRUE(run(text));
    ASSERT_TRUE(run(text));
    EXPECT_EQ(runtime_.compiles(), 1u);
    EXPECT_EQ(runtime_.cache_size(), 1u);
    runtime_.clear_cache();
    EXPECT_EQ(runtime_.cache_size(), 0u);
    ASSERT_TRUE(run(text));
    // Clearing the cache forces a new compile but does not reset the counter, which goes from 1 to
    // 2.
    EXPECT_EQ(runtime_.compiles(), 2u);

    // The length has to be given: the data starts with a zero byte, at which a plain C string
    // would end.
    const std::string binary(
        "\x00\x61\x73\x6d\x01\x00\x00\x00\x01\x05\x01\x60\x00\x01\x7f\x03\x02\x01\x00\x07\x07\x01"
        "\x03run\x00\x00\x0a\x06\x01\x04\x00\x41\x03\x0b",
        36);
    auto b = run(binary);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->result, "I32(3)");
    // The binary gives the same result as the text above, yet gets its own entry, because the key
    // is the input and not its meaning.
    EXPECT_EQ(runtime_.cache_size(), 2u);

    // A module that fails to link is still cached.
    EXPECT_FALSE(run(R"((module (import "env" "f" (func)) (func (export "run"))))"));
    EXPECT_EQ(runtime_.cache_size(), 3u);
}

TEST_F(WasmTest, ModuleAndWorkspaceErrors) {
    EXPECT_EQ(run("\xff\xfe garbage").error().text(), "input bytes aren't valid utf-8");
    // Well-formed text that fails validation: an i32 result is declared and the body leaves
    // nothing on the stack.
    auto bad = run("(module (func (export \"run\") (result i32)))");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Wasm);

    auto unknown = run(R"((module (import "env" "f" (func)) (func (export "run"))))");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ErrorKind::Wasm);
    EXPECT_NE(unknown.error().text().find("env"), std::string::npos);

    // The name exists in the host, but the declared signature differs from fd_write's, so linking
    // fails.
    auto mismatch =
        run(R"((module (import "wasi_snapshot_preview1" "fd_write" (func (param i32))) (func (export "run"))))");
    EXPECT_FALSE(mismatch);

    // Comes last because it destroys the fixture's workspace. The module is fine, so the error
    // comes from opening the directory; rfind with position 0 tests only the prefix and leaves the
    // rest of the text open.
    std::filesystem::remove_all(workspace_);
    auto gone = run(R"((module (func (export "run"))))");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text().rfind("preopen workspace: ", 0), 0u) << gone.error().text();
}

// A second shared_ptr makes the take give an empty string. It must not consume the bytes either,
// as the same call succeeds once `other` is gone. The second argument limits what is returned: 5
// of the bytes held.
TEST(PipeOutput, OnlyASingleOwnerTakesTheBytes) {
    auto pipe = std::make_shared<OutputPipe>(10);
    const std::string data = "hello world";
    pipe->write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    auto other = pipe;
    EXPECT_EQ(take_pipe_output(pipe, 5), "");
    other.reset();
    EXPECT_EQ(take_pipe_output(pipe, 5), "hello");
}

}  // namespace
}  // namespace halvenor::wasm::test

namespace halvenor::wasm::test {
namespace {

// Host calls with bad pointers, unknown descriptors and sockets answer with errno values.
TEST_F(WasmTest, HostCallErrnoValues) {
    // The six calls leave their results on the stack, so the result text lists them in call order.
    // In the first, the iovec at 65532 needs 8 bytes and the single page ends at 65536. The
    // numbers are WASI's errno values, which differ from the host system's.
    const std::string m = R"((module
        (import "wasi_snapshot_preview1" "fd_write" (func $write (param i32 i32 i32 i32) (result i32)))
        (import "wasi_snapshot_preview1" "sock_accept" (func $accept (param i32 i32 i32) (result i32)))
        (import "wasi_snapshot_preview1" "fd_close" (func $close (param i32) (result i32)))
        (import "wasi_snapshot_preview1" "fd_prestat_get" (func $prestat (param i32 i32) (result i32)))
        (memory (export "memory") 1)
        (func (export "run") (result i32 i32 i32 i32 i32 i32)
            (call $write (i32.const 1) (i32.const 65532) (i32.const 1) (i32.const 8))
            (call $write (i32.const 9) (i32.const 0) (i32.const 0) (i32.const 8))
            (call $accept (i32.const 3) (i32.const 0) (i32.const 0))
            (call $prestat (i32.const 3) (i32.const 16))
            (call $prestat (i32.const 4) (i32.const 16))
            (call $close (i32.const 77)))))";
    auto r = run(m);
    ASSERT_TRUE(r) << r.error().text();
    // EFAULT, EBADF, ENOTSUP, the preopen ".", no second preopen, closing an unknown descriptor
    EXPECT_EQ(r->result, "I32(21),I32(8),I32(58),I32(0),I32(8),I32(8)");
}

}  // namespace
}  // namespace halvenor::wasm::test
