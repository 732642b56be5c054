#include "kernel/kernel.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "adapters/registry.h"
#include "http_tool/client.h"
#include "memory/memory_store.h"
#include "platform/clock.h"
#include "scheduler/scheduler.h"
#include "vfs/workspace.h"
#include "wasm/runtime.h"

namespace halvenor::kernel {

Kernel::Kernel(KernelConfig config) : config_(std::move(config)) {}
Kernel::~Kernel() = default;

namespace {

Result<void> create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(KernelError::io_errno(ec.value()));
    return {};
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<Kernel>>> Kernel::open(KernelConfig config) {
    const auto start = platform::mono_now();

    if (auto ok = create_dirs(config.data_dir); !ok) co_return fail(ok.error());
    if (auto ok = create_dirs(config.data_dir / "sessions"); !ok) co_return fail(ok.error());

    auto client = http_tool::HttpClient::build({.user_agent = kUserAgent,
                                                .timeout_ms = config.network.timeout_ms,
                                                .max_redirects = config.network.max_redirects});
    if (!client) co_return fail(client.error());

    // One engine with fuel metering and an empty module cache; creating it cannot fail.
    auto wasm_runtime = std::make_shared<wasm::WasmRuntime>(wasm::NativeOptions{.cache_dir = config.data_dir / "wasm-cache"});

    std::optional<std::filesystem::path> db_path;
    if (!config.memory_only) db_path = config.data_dir / "memory.vost";
    auto store = memory::MemoryStore::open(std::move(db_path), config.open_store_on_first_use);
    if (!store) co_return fail(store.error());

    std::shared_ptr<Kernel> kernel(new Kernel(std::move(config)));
    kernel->wasm_ = std::move(wasm_runtime);
    kernel->fetch_client_ = std::move(*client);
    kernel->memory_ = std::move(*store);
    kernel->scheduler_ = std::make_shared<scheduler::Scheduler>();
    kernel->native_policy_ = kernel->config_.native;
    kernel->network_policy_ = kernel->config_.network;
    kernel->adapters_ = std::make_unique<adapters::AdapterRegistry>(
        adapters::AdapterRegistry::load(kernel->config_.data_dir, kernel->config_.adapters));

    if (auto s = kernel->session_get_or_create(kernel->config_.default_session); !s) co_return fail(s.error());

    co_await start_workers(kernel);

    {
        std::unique_lock lock(kernel->boot_mutex_);
        kernel->boot_ms_ = platform::elapsed_ms(start);
    }
    {
        std::unique_lock lock(kernel->boot_mutex_);
        kernel->boot_us_ = platform::elapsed_us(start);
    }
    co_return kernel;
}

std::uint64_t Kernel::boot_ms() const {
    std::shared_lock lock(boot_mutex_);
    return boot_ms_;
}

std::uint64_t Kernel::boot_us() const {
    std::shared_lock lock(boot_mutex_);
    return boot_us_;
}

NativePolicy Kernel::native_policy() const {
    std::shared_lock lock(native_mutex_);
    return native_policy_;
}

NetworkPolicy Kernel::network_policy() const {
    std::shared_lock lock(network_mutex_);
    return network_policy_;
}

}  // namespace halvenor::kernel
