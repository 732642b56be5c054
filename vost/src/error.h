// Internal error helpers: the public error values plus the program-fault stop.
#pragma once

#include <vost/error.h>

#include <expected>

namespace vost {

template <class T>
using Result = std::expected<T, StoreError>;

// A broken internal invariant: the process stops before anything more reaches the file.
[[noreturn]] void program_fault(const char* what, std::source_location where = std::source_location::current());

#define VOST_ASSERT(cond, what)                   \
    do {                                          \
        if (!(cond)) ::vost::program_fault(what); \
    } while (0)

// Unwraps a Result into `var` or returns its error from the enclosing function.
#define VOST_TRY(var, expr)                                \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    auto var = std::move(*var##_r)

#define VOST_TRY_VOID(expr)                                    \
    do {                                                       \
        auto vost_r_ = (expr);                                 \
        if (!vost_r_) return std::unexpected(vost_r_.error()); \
    } while (0)

}  // namespace vost
