#pragma once
// The one place that reaches into the interpreter's private stepping (C++17; includes wabt).
// wabt has no public resumable call, so a call is driven here instruction by instruction through
// Thread's own PushValues/PushCall/StepInternal/PopValues. If wabt changes these members this file
// stops compiling, and stepping_self_check() catches a change of their behaviour.
#include <cstdint>

#include "wabt/interp/interp.h"

namespace halvenor::wasm::engine::detail {

void push_values(wabt::interp::Thread& thread, const wabt::interp::ValueTypes& types,
                 const wabt::interp::Values& values);
void pop_values(wabt::interp::Thread& thread, const wabt::interp::ValueTypes& types, wabt::interp::Values* out);
wabt::interp::RunResult push_call(wabt::interp::Thread& thread, const wabt::interp::DefinedFunc& func,
                                  wabt::interp::Trap::Ptr* out_trap);

// Steps at most `limit` instructions; *done is the number that ran (the failing one counts).
// Returns Ok when the limit was reached (or the deadline passed: *deadline_hit), else the result
// of the last step: Return when the outermost call returned, Trap, Exception. A step that leaves
// more than max_values on the value stack traps (wabt bounds only the call stack).
wabt::interp::RunResult run_steps(wabt::interp::Thread& thread, std::uint64_t limit, std::int64_t deadline_ns,
                                  std::size_t max_values, std::uint64_t* done, bool* deadline_hit,
                                  wabt::interp::Trap::Ptr* out_trap);

}  // namespace halvenor::wasm::engine::detail
