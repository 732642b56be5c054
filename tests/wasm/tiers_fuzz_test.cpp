// Generated modules through both tiers: a seeded generator writes WebAssembly text (nested
// expressions, blocks with branches and tables, bounded loops, loads and stores, division that
// may trap, calls between functions), and every run must agree at a spread of fuel budgets. The
// loop is bounded in modules and in time; the seed is in the failure message.
#include <chrono>
#include <random>

#include "support/wasm_fixture.h"

namespace halvenor::wasm::test {
namespace {

// Builds text that is meant to validate whatever is drawn: expr() yields exactly one i32,
// statement() leaves the stack as it found it, and a function calls only functions written before
// it. With no recursion and with counted loops, each module also ends by itself, by a result or a
// trap.
class Generator {
  public:
    // A seed repeats its module within one build. The standard does not fix how
    // uniform_int_distribution maps its draws, so another library may turn the same seed into
    // different text.
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::string module() {
        std::string m = "(module (memory 1) (global $g (mut i32) (i32.const 3))\n";
        // The member is the loop counter on purpose: while function k is written, funcs_ is k, and
        // expr() reads it to know which functions can be called. "f3" is last and can reach the
        // other three.
        for (funcs_ = 0; funcs_ < 4; ++funcs_) {
            m += "(func $f" + std::to_string(funcs_) + " (export \"f" + std::to_string(funcs_) +
                 "\") (param i32) (result i32) (local i32 i32)\n";
            for (int s = pick(1, 4); s > 0; --s) m += statement(3) + "\n";
            m += expr(3) + ")\n";
        }
        return m + ")";
    }

  private:
    // Both ends are included.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string expr(int depth) {
        // At depth 0 nothing is drawn and a leaf is forced, which bounds the recursion; above
        // that, one time in four stops early.
        if (depth == 0 || pick(0, 3) == 0) {
            switch (pick(0, 2)) {
                case 0:
                    // The range runs past 65536, so a constant can also serve as an address
                    // outside the single page.
                    return "(i32.const " + std::to_string(pick(-5, 70000)) + ")";
                case 1:
                    return "(local.get " + std::to_string(pick(0, 2)) + ")";
                default:
                    return "(global.get $g)";
            }
        }
        const int d = depth - 1;
        switch (pick(0, 11)) {
            case 0:
                return "(i32.add " + expr(d) + " " + expr(d) + ")";
            case 1:
                return "(i32.mul " + expr(d) + " " + expr(d) + ")";
            case 2:
                return "(i32.div_s " + expr(d) + " " + expr(d) + ")";
            case 3:
                return "(i32.rem_u " + expr(d) + " " + expr(d) + ")";
            case 4:
                // The mask allows addresses up to 131071 in a memory of 65536 bytes, so some loads
                // trap and others succeed.
                return "(i32.load offset=" + std::to_string(pick(0, 8)) + " (i32.and " + expr(d) +
                       " (i32.const 0x1ffff)))";
            case 5:
                return "(select " + expr(d) + " " + expr(d) + " " + expr(d) + ")";
            case 6:
                return "(if (result i32) " + expr(d) + " (then " + expr(d) + ") (else " + expr(d) + "))";
            case 7:
                // The first value is the block's result if the branch is taken. If not, it is
                // still on the stack and must be dropped before the last expression.
                return "(block (result i32) " + expr(d) + " (br_if 0 " + expr(d) + ") (drop) " + expr(d) + ")";
            case 8:
                // Selector 0 leaves the innermost block and reaches `br 1`, which ends the outer
                // block with its own value. Any other selector takes the default, leaves the
                // middle block and lands on the last expression.
                return "(block (result i32) (block (block (br_table 0 1 " + expr(d) + ")) (br 1 " + expr(d) +
                       ")) " + expr(d) + ")";
            case 9:
                // The first function has nothing to call, so it falls back to a plain expression.
                if (funcs_ > 0) return "(call $f" + std::to_string(pick(0, funcs_ - 1)) + " " + expr(d) + ")";
                return expr(d);
            case 10:
                // Traps near the top of the range: 2147483647 rounds up to 2147483648 as an f32,
                // which no longer fits an i32.
                return "(i32.trunc_f32_s (f32.convert_i32_s " + expr(d) + "))";
            default:
                return "(i32.eqz " + expr(d) + ")";
        }
    }

    std::string statement(int depth) {
        switch (pick(0, 3)) {
            case 0:
                return "(local.set " + std::to_string(pick(1, 2)) + " " + expr(depth) + ")";
            case 1:
                // Unlike the loads, stores stay in bounds: the mask's highest address is 65532,
                // and its four bytes end exactly at 65536.
                return "(i32.store (i32.and " + expr(depth) + " (i32.const 0xfffc)) " + expr(depth) + ")";
            case 2:
                return "(global.set $g " + expr(depth) + ")";
            default:  // a loop of a few rounds
                // Local 2 counts down to 0, so a start of 6 gives six rounds. This holds because
                // expr() only reads locals; if it could set local 2, the loop might not end.
                return "(local.set 2 (i32.const " + std::to_string(pick(1, 6)) +
                       ")) (loop $l (local.set 1 (i32.add (local.get 1) " + expr(depth - 1) +
                       ")) (br_if $l (local.tee 2 (i32.sub (local.get 2) (i32.const 1)))))";
        }
    }

    std::mt19937 rng_;
    int funcs_ = 0;
};

class TiersFuzzTest : public WasmTest {};

TEST_F(TiersFuzzTest, GeneratedModulesAgreeAtManyBudgets) {
    // Checked only between seeds, so a module already begun is finished.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    WasmRuntime native(NativeOptions{.cache_dir = root_.path() / "cache"});
    int compared = 0;
    for (std::uint32_t seed = 1; seed <= 12 && std::chrono::steady_clock::now() < until; ++seed) {
        const std::string module = Generator(seed).module();
        SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + module);
        (void)native.run(bytes(module), workspace_, {}, {}, limits_, "f3", {1});
        // Without this wait the runs below could still be interpreted, and the check on
        // native_runs() would fail.
        native.wait_for_compiles();
        for (std::int32_t arg : {0, 7, -3}) {
            // The small budgets stop the run part way, at points that differ by module; the last
            // is large enough for a module to reach its own end.
            for (std::uint64_t fuel : {0ull, 1ull, 5ull, 17ull, 60ull, 200ull, 1000ull, 50000000ull}) {
                limits_.fuel = fuel;
                const auto before = native.native_runs();
                auto a = runtime_.run(bytes(module), workspace_, {}, {}, limits_, "f3", {arg});
                auto b = native.run(bytes(module), workspace_, {}, {}, limits_, "f3", {arg});
                ASSERT_EQ(native.native_runs(), before + 1) << "the compiled tier did not take the run";
                ASSERT_EQ(a.has_value(), b.has_value()) << "fuel " << fuel << " arg " << arg;
                // Both failed, so the error text is all there is to compare.
                if (!a) {
                    EXPECT_EQ(a.error().text(), b.error().text()) << "fuel " << fuel << " arg " << arg;
                    continue;
                }
                EXPECT_EQ(a->stderr_text, b->stderr_text) << "fuel " << fuel << " arg " << arg;
                EXPECT_EQ(a->result, b->result) << "fuel " << fuel << " arg " << arg;
                EXPECT_EQ(a->fuel_consumed, b->fuel_consumed) << "fuel " << fuel << " arg " << arg;
                // Counts only pairs that produced a run result, traps included. The final check
                // uses it to reject a pass in which every pair ended in an error.
                ++compared;
            }
        }
        // The next seed's warm-up run would otherwise inherit the last budget.
        limits_ = {};
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace halvenor::wasm::test
