#pragma once
// The demo: one fixed script through every kernel service, one line per step with its timing,
// then a block of the measured values. The kernel comes opened (memory-only) from the caller; the
// script opens nothing, reads `in` only when interactive and writes only to `out`.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "core/error.h"

namespace halvenor::kernel {
class Kernel;
}

namespace halvenor::demo {

struct DemoTimings {
    std::uint64_t boot_us = 0;
    std::uint64_t boot_ms = 0;
    std::uint64_t vfs_write_us = 0;
    std::uint64_t snapshot_us = 0;
    std::uint64_t rollback_us = 0;
    std::uint64_t wasm_add_us = 0;
    std::uint64_t wasm_hello_us = 0;
    std::uint64_t scheduler_ms = 0;
    std::uint64_t memory_us = 0;
};

// The first kernel error ends the script; the lines printed before it stay.
boost::asio::awaitable<Result<DemoTimings>> run(std::shared_ptr<kernel::Kernel> kernel, bool interactive,
                                                std::ostream& out, std::istream& in);

}  // namespace halvenor::demo
