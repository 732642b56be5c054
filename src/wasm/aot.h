#pragma once
// The compiled tier's translation: a module, already compiled for the interpreter, as one C
// translation unit (wasm2c's C, metered exactly as the interpreter counts, plus our own runtime
// and glue). C++17, no wabt headers.
#include <cstdint>
#include <string>
#include <vector>

#include "wasm/engine.h"

namespace halvenor::wasm::engine {

// An exported function the compiled code can call: i32 parameters and at most one result.
struct CompiledExport {
    std::string name;
    std::uint32_t index = 0;
    char result = 0;  // 0 none, 'i' i32, 'I' i64, 'f' f32, 'F' f64
};

struct TranslateOutcome {
    std::string c_source;  // empty when the module stays with the interpreter
    std::string why;
    std::vector<CompiledExport> exports;
};

// `identity` is written into the object so that a loader can tell it is the one it asked for.
TranslateOutcome translate_to_c(const CompiledModule& module, const std::string& identity);

// Trap reasons the instrumentation records before it traps.
inline constexpr std::uint32_t kWhyFuel = 1, kWhyStop = 2;

// The fixed C around wasm2c's output: our own implementation of wasm-rt.h's functions.
const std::string& aot_prelude();
const std::string& aot_epilogue();

}  // namespace halvenor::wasm::engine
