// A seeded fuzz loop over the runner: modules of extreme shapes (huge tables, memories and locals,
// growth by extreme deltas, deep recursion), WASI calls with extreme arguments, and byte-mutated
// binaries. Every run must end as a record or an error of its own; an abort or a sanitizer report
// fails the whole binary. HALVENOR_FUZZ_SEED picks another seed; failures name the seed and case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "support/wasm_fixture.h"
#include "support/wasm_module_bytes.h"

namespace halvenor::wasm::test {
namespace {

// All three module makers draw from the one generator, so a module depends on the seed and on each
// draw before it. Case 7 can only be rebuilt by making cases 0 to 6 first, and adding or moving a
// draw changes the modules that follow. The algorithm of uniform_int_distribution is left to the
// standard library, so the same seed may give other modules elsewhere.
class Fuzz {
  public:
    explicit Fuzz(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1, so n must be at least 1: with 0 the upper bound wraps round and the whole
    // 64-bit range comes back.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 0; }

    // Half the draws hit a boundary value, such as one byte either side of a 64 KiB page, and half
    // are spread over all 32-bit values. The result fits 32 bits, so callers can cast it to
    // int32_t for the text format.
    std::uint64_t extreme32() {
        static constexpr std::uint64_t kValues[] = {0,          1,          2,          8,          64,
                                                    4096,       65535,      65536,      65537,      0x7fffffff,
                                                    0x80000000, 0xfffffff0, 0xfffffffe, 0xffffffff};
        return coin() ? kValues[below(std::size(kValues))] : below(1ull << 32);
    }
    // Only a third of the draws exceed 32 bits by way of the list. The rest come from extreme32(),
    // so that offsets and sizes near real ones are tried in 64-bit parameters too.
    std::uint64_t extreme64() {
        static constexpr std::uint64_t kValues[] = {0x7fffffffffffffff, 0x8000000000000000, 0xffffffffffffffff,
                                                    1ull << 32, 1ull << 40};
        return below(3) == 0 ? kValues[below(std::size(kValues))] : extreme32();
    }

    // Tables, memories and growth by extreme amounts, in text.
    std::string shapes() {
        std::string m = "(module ";
        const bool table = coin(), memory = coin();
        // Three quarters of the tables start with 0 to 15 elements, small enough for the body to
        // be reached. The rest take an extreme size.
        if (table) m += "(table $t " + std::to_string(below(4) == 0 ? extreme32() : below(16)) + " funcref) ";
        if (memory) {
            m += "(memory $m " + std::to_string(below(4) == 0 ? extreme32() : below(4));
            // The maximum is drawn without regard to the minimum, so a memory such as "3 0" can
            // come out. Validation rejects it, and the test accepts that as an ordinary error.
            if (coin()) m += " " + std::to_string(extreme32());
            m += ") ";
        }
        // Counts its argument down to 0, one frame a level: 2 calls 1, which calls 0. A negative
        // argument is also non-zero, so -1 asks for 4294967295 levels and relies on the stack,
        // fuel or time limit to stop it.
        m += "(func $rec (param i32) (result i32) (if (result i32) (local.get 0) (then (call $rec (i32.sub (local.get 0) "
             "(i32.const 1)))) (else (i32.const 0)))) ";
        std::string body;
        for (int i = 0, n = static_cast<int>(below(6)) + 1; i < n; ++i) {
            switch (below(4)) {
                case 0:
                    // Without a declared table the name $t would not resolve and the whole module
                    // would fail to compile, so the step is left out. The cast prints the same 32
                    // bits as a signed number: 0xfffffff0 becomes -16.
                    if (table)
                        body += "(drop (table.grow $t (ref.null func) (i32.const " +
                                std::to_string(static_cast<std::int32_t>(extreme32())) + "))) ";
                    break;
                case 1:
                    if (memory)
                        body += "(drop (memory.grow (i32.const " +
                                std::to_string(static_cast<std::int32_t>(extreme32())) + "))) ";
                    break;
                case 2:
                    body += "(drop (call $rec (i32.const " + std::to_string(static_cast<std::int32_t>(extreme32())) +
                            "))) ";
                    break;
                default:
                    if (memory)
                        body += "(memory.fill (i32.const 0) (i32.const 7) (i32.const " +
                                std::to_string(static_cast<std::int32_t>(extreme32())) + ")) ";
            }
        }
        // In a third of the modules the body runs during instantiation, before the entry, which is
        // a separate path through the runner. The exported main is then empty.
        const bool in_start = below(3) == 0;
        m += "(func $body " + body + ") ";
        m += in_start ? "(start $body) (func (export \"main\"))" : "(func (export \"main\") (call $body))";
        return m + ")";
    }

    // Every WASI import, called with extreme arguments, in random order.
    std::string wasi_calls() {
        const auto imports = wasi_imports();
        std::string m = "(module ";
        // The position in the list becomes the function's name, $f0, $f1 and so on, which the
        // calls below rely on. In the parameter string 'I' stands for i64 and other letters for
        // i32.
        for (std::size_t i = 0; i < imports.size(); ++i) {
            m += "(import \"wasi_snapshot_preview1\" \"" + std::string(imports[i].name) + "\" (func $f" +
                 std::to_string(i) + " (param";
            for (const char* p = imports[i].params; *p; ++p) m += *p == 'I' ? " i64" : " i32";
            m += ")" + std::string(*imports[i].results ? " (result i32)" : "") + ")) ";
        }
        // With 0 pages no address is valid, so even small pointers must be refused.
        m += "(memory (export \"memory\") " + std::to_string(below(3)) + ") (func (export \"_start\") ";
        for (int call = 0, n = static_cast<int>(below(24)) + 1; call < n; ++call) {
            const std::size_t i = below(imports.size());
            // proc_exit ends the run and would hide the calls after it, so three of four picks are
            // skipped. A skipped pick still uses up its turn, so the body may hold fewer than n
            // calls, or none.
            if (std::string(imports[i].name) == "proc_exit" && below(4) != 0) continue;
            std::string c = "(call $f" + std::to_string(i);
            for (const char* p = imports[i].params; *p; ++p) {
                if (*p == 'I')
                    c += " (i64.const " + std::to_string(static_cast<std::int64_t>(extreme64())) + ")";
                else
                    c += " (i32.const " + std::to_string(static_cast<std::int32_t>(small_or_extreme())) + ")";
            }
            c += ")";
            // A returned value left on the stack would make the function invalid, while a drop
            // after a call without a result would be just as invalid.
            m += *imports[i].results ? "(drop " + c + ") " : c + " ";
        }
        return m + "))";
    }

    // A binary with bytes flipped, extreme LEB128 values written over it, or its tail cut.
    std::string mutated() {
        std::string m = below(3) == 0 ? module_with_locals(extreme32(), coin()) : module_with_locals(below(64), coin());
        // The size check keeps room for a position past the header, since an earlier round may
        // have cut the binary down to as little as eight bytes.
        for (int i = 0, n = static_cast<int>(below(4)) + 1; i < n && m.size() > 9; ++i) {
            // The first eight bytes, the wasm magic and version, stay whole. Otherwise many
            // mutants would be refused at the header and never reach the section parser.
            const std::size_t at = 8 + below(m.size() - 8);
            switch (below(3)) {
                case 0:
                    m[at] = static_cast<char>(below(256));
                    break;
                case 1: {
                    std::string leb;
                    put_leb(leb, extreme32());
                    // Overwrites rather than inserts, so later sections keep their place. Near the
                    // end fewer bytes are replaced than written: a five-byte value two bytes
                    // before the end makes the binary three bytes longer.
                    m.replace(at, std::min(leb.size(), m.size() - at), leb);
                    break;
                }
                default:
                    m.resize(at);
            }
        }
        return m;
    }

  private:
    // Pointers and lengths: mostly within a page or two, sometimes anywhere.
    std::uint64_t small_or_extreme() { return below(3) == 0 ? extreme32() : below(70000); }

    std::mt19937_64 rng_;
};

// An unset variable gives a fixed seed, so plain runs repeat the same cases. The text is read as
// decimal.
std::uint64_t fuzz_seed() {
    const char* env = std::getenv("HALVENOR_FUZZ_SEED");
    return env ? std::strtoull(env, nullptr, 10) : 20261231;
}

TEST_F(WasmTest, RandomAndMutatedModulesEndAsTheirOwnRun) {
    const std::uint64_t seed = fuzz_seed();
    Fuzz fuzz(seed);
    // Small limits keep the loop short: if all 600 cases ran to their time-out, that would be
    // about 24 seconds.
    limits_.fuel = 200'000;
    limits_.timeout_ms = 40;
    limits_.max_memory_bytes = 2 << 20;
    limits_.max_file_growth_bytes = 1 << 20;
    for (int i = 0; i < 600; ++i) {
        const int kind = i % 3;
        const std::string module = kind == 0 ? fuzz.shapes() : kind == 1 ? fuzz.wasi_calls() : fuzz.mutated();
        auto r = run(module, std::nullopt, {}, {"arg"}, "input");
        // No compiled module is carried from one case to the next.
        runtime_.clear_cache();
        if (r) {
            EXPECT_LE(r->fuel_consumed, limits_.fuel) << "seed " << seed << " case " << i;
            continue;
        }
        // Other kinds of error count as failures, because they would blame something besides the
        // guest module or its limits. Text modules are printed whole; a binary one has to be made
        // again from the seed and case.
        const ErrorKind k = r.error().kind();
        EXPECT_TRUE(k == ErrorKind::Wasm || k == ErrorKind::FuelExhausted || k == ErrorKind::Timeout ||
                    k == ErrorKind::InvalidArgument)
            << "seed " << seed << " case " << i << ": " << r.error().text() << "\n"
            << (kind == 2 ? std::string("(binary)") : module);
    }
}

}  // namespace
}  // namespace halvenor::wasm::test
