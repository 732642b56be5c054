#pragma once
// What engine.cpp and aot.cpp share (C++17; includes wabt).
#include <cstdint>
#include <vector>

#include "wabt/feature.h"
#include "wabt/interp/interp.h"
#include "wasm/engine.h"

namespace halvenor::wasm::engine {

struct CompiledModule {
    wabt::interp::ModuleDesc desc;
    std::vector<std::uint8_t> binary;  // the binary the description was read from
};

wabt::Features engine_features();

}  // namespace halvenor::wasm::engine
