#pragma once
// The entry points every compiled object exports (see aot_runtime.cpp), bound with dlsym.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#include "wasm/native.h"

namespace halvenor::wasm {

extern "C" {
// A host function of the object's import `index`; non-zero fails the guest's call.
using NativeHostFn = int (*)(void* ctx, std::uint32_t index, const std::uint64_t* args, std::uint32_t* result,
                             std::uint8_t* memory, std::uint64_t memory_size);
}

// Trap codes beyond wasm-rt.h's own (which the object reports as they are).
inline constexpr int kNativeTrapFuel = 100, kNativeTrapStop = 101, kNativeTrapHost = 102;

struct NativeModule::Api {
    const char* (*identity)() = nullptr;
    const char* (*import_names)() = nullptr;
    const char* (*export_names)() = nullptr;
    std::size_t (*run_size)() = nullptr;
    volatile std::uint32_t* (*stop_flag)(void*) = nullptr;
    const char* (*trap_text)(void*) = nullptr;
    int (*instantiate)(void*, NativeHostFn, void*, std::uint32_t, std::uint64_t) = nullptr;
    int (*start)(void*, std::uint64_t*, std::uint64_t) = nullptr;
    int (*call)(void*, std::uint32_t, const std::uint64_t*, std::uint64_t*, std::uint64_t*, std::uint64_t) = nullptr;
    void (*free)(void*) = nullptr;

    bool bind(void* handle) {
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
            return fn != nullptr;
        };
        return sym(identity, "hv_identity") && sym(import_names, "hv_import_names") &&
               sym(export_names, "hv_export_names") && sym(run_size, "hv_run_size") &&
               sym(stop_flag, "hv_stop_flag") && sym(trap_text, "hv_trap_text") &&
               sym(instantiate, "hv_instantiate") && sym(start, "hv_start") && sym(call, "hv_call") &&
               sym(free, "hv_free");
    }
};

}  // namespace halvenor::wasm
