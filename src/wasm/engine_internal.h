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

// One letter a value type goes by in signatures and in a compiled module's export table.
inline char kind_letter(wabt::Type t) {
    switch (t) {
        case wabt::Type::I32:
            return 'i';
        case wabt::Type::I64:
            return 'I';
        case wabt::Type::F32:
            return 'f';
        case wabt::Type::F64:
            return 'F';
        case wabt::Type::V128:
            return 'v';
        default:
            return 'r';
    }
}

}  // namespace halvenor::wasm::engine
