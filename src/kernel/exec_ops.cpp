// The kernel's execution operations: the capability gate, the run's own copy of the limits or the
// policy, then the runner. Per-call fuel and time-out overrides are capped at 100 times the
// configured limits, so one WebAssembly call cannot hold a runtime thread for hours.
#include <algorithm>

#include "kernel/kernel.h"
#include "native/runner.h"
#include "vfs/workspace.h"
#include "wasm/runtime.h"

namespace halvenor::kernel {

namespace {

constexpr std::uint64_t kOverrideFactor = 100;

std::uint64_t capped(std::uint64_t given, std::uint64_t configured) {
    const std::uint64_t base = std::max<std::uint64_t>(configured, 1);
    const std::uint64_t cap = base > UINT64_MAX / kOverrideFactor ? UINT64_MAX : base * kOverrideFactor;
    return std::min(given, cap);
}

}  // namespace

Result<WasmRunResult> Kernel::wasm_run(const std::string& session_id, std::span<const std::uint8_t> module,
                                       const std::vector<std::string>& args, std::string_view stdin_bytes,
                                       const std::optional<std::string>& func,
                                       const std::vector<std::int32_t>& func_args, std::optional<std::uint64_t> fuel,
                                       std::optional<std::uint64_t> timeout_ms, std::string_view source) {
    auto session = gate(session_id, Capability::AllowWasm);
    if (!session) return fail(session.error());
    WasmLimits limits = config_.wasm;
    if (fuel) limits.fuel = capped(*fuel, config_.wasm.fuel);
    if (timeout_ms) limits.timeout_ms = capped(*timeout_ms, config_.wasm.timeout_ms);
    // Without vfs_write the guest gets the workspace for reading only.
    const bool read_only = !session->policy.vfs_write;
    return wasm_->run(module, session->vfs->root(), args, stdin_bytes, limits, func, func_args, read_only, source);
}

boost::asio::awaitable<Result<NativeRunResult>> Kernel::native_run(std::string session_id, std::string program,
                                                                   std::vector<std::string> args,
                                                                   std::optional<std::uint64_t> timeout_ms) {
    auto session = gate(session_id, Capability::AllowExec);
    if (!session) co_return fail(session.error());
    native::RunSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.workspace = session->vfs->root();
    spec.policy = native_policy();  // copied under the read lock, which is released at once
    spec.timeout_ms = timeout_ms;
    co_return co_await native::run(std::move(spec));
}

}  // namespace halvenor::kernel
