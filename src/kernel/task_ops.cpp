// The task operations and the kinds that reach the kernel; the scheduler does the rest.
#include "kernel/kernel.h"
#include "scheduler/scheduler.h"

namespace halvenor::kernel {

namespace {

// Holds the kernel for as long as a worker runs.
class KernelKinds final : public scheduler::KindRunner {
  public:
    explicit KernelKinds(std::shared_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {}

    Result<void> vfs_write(const std::string& session_id, const std::string& path,
                           std::string_view content) override {
        return kernel_->vfs_write(session_id, path, content);
    }

    boost::asio::awaitable<Result<MemoryEntry>> memory_set(std::string session_id, std::string ns, std::string key,
                                                           Json value) override {
        std::vector<std::string> no_tags;
        co_return co_await kernel_->memory_set_async(std::move(session_id), std::move(ns), std::move(key),
                                                     std::move(value), std::move(no_tags), std::nullopt);
    }

  private:
    std::shared_ptr<Kernel> kernel_;
};

}  // namespace

Result<TaskRecord> Kernel::task_submit(const std::string& session_id, std::string name, std::int32_t priority,
                                       std::vector<std::string> deps, Json payload) {
    if (auto s = session(session_id); !s) return fail(s.error());
    return scheduler_->submit(session_id, std::move(name), priority, std::move(deps), std::move(payload));
}

Result<TaskRecord> Kernel::task_status(const std::string& id) const { return scheduler_->status(id); }

Result<TaskRecord> Kernel::task_cancel(const std::string& id) { return scheduler_->cancel(id); }

std::vector<TaskRecord> Kernel::task_list(const std::optional<std::string>& session_id) const {
    return scheduler_->list(session_id);
}

boost::asio::awaitable<Result<TaskRecord>> Kernel::task_wait(std::string id, std::uint64_t timeout_ms) const {
    co_return co_await scheduler_->wait(std::move(id), timeout_ms);
}

boost::asio::awaitable<void> Kernel::start_workers(std::shared_ptr<Kernel> kernel) {
    const std::uint64_t count = kernel->config().scheduler_workers;
    auto kinds = std::make_shared<KernelKinds>(kernel);
    co_await kernel->scheduler_->start_workers(std::move(kinds), count);
}

}  // namespace halvenor::kernel
