// Task operations. Each takes at most one scheduler lock at a time; submit stores the cancel flag,
// then the record, then the queue entry, and raises wake last, so a worker that sees the entry
// always finds the record and the flag.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "kernel/kernel.h"
#include "platform/clock.h"
#include "platform/uuid.h"
#include "scheduler/scheduler.h"

namespace halvenor::kernel {

Result<TaskRecord> Kernel::task_submit(const std::string& session_id, std::string name, std::int32_t priority,
                                       std::vector<std::string> deps, Json payload) {
    if (auto s = session(session_id); !s) return fail(s.error());
    auto& sched = *scheduler_;
    for (const auto& dep : deps) {
        std::lock_guard lock(sched.tasks_mutex);
        if (!sched.tasks.contains(dep)) return fail(KernelError::not_found("dependency " + dep));
    }
    TaskRecord record;
    record.id = platform::uuid_v4();
    record.session_id = session_id;
    record.name = std::move(name);
    record.priority = priority;
    record.deps = std::move(deps);
    record.payload = std::move(payload);
    record.created_ms = platform::now_ms();
    {
        std::lock_guard lock(sched.cancel_mutex);
        sched.cancel_flags.emplace(record.id, std::make_shared<std::atomic<bool>>(false));
    }
    {
        std::lock_guard lock(sched.tasks_mutex);
        sched.tasks.emplace(record.id, record);
    }
    {
        std::lock_guard lock(sched.queue_mutex);
        sched.queue.push({record.id, record.priority, record.created_ms});
    }
    sched.wake.raise();
    return record;
}

Result<TaskRecord> Kernel::task_status(const std::string& id) const {
    std::lock_guard lock(scheduler_->tasks_mutex);
    auto it = scheduler_->tasks.find(id);
    if (it == scheduler_->tasks.end()) return fail(KernelError::not_found("task " + id));
    return it->second;
}

Result<TaskRecord> Kernel::task_cancel(const std::string& id) {
    auto& sched = *scheduler_;
    {
        std::lock_guard lock(sched.cancel_mutex);
        if (auto it = sched.cancel_flags.find(id); it != sched.cancel_flags.end()) it->second->exchange(true);
    }
    TaskRecord copy;
    {
        std::lock_guard lock(sched.tasks_mutex);
        auto it = sched.tasks.find(id);
        if (it == sched.tasks.end()) return fail(KernelError::not_found("task " + id));
        if (!is_terminal(it->second.status)) {
            it->second.status = TaskStatus::Cancelled;
            it->second.finished_ms = platform::now_ms();
            it->second.error = "cancelled";
        }
        copy = it->second;
    }
    // Lets a running sleep end early; this is not the workers' wake signal.
    sched.cancelled.raise();
    return copy;
}

std::vector<TaskRecord> Kernel::task_list(const std::optional<std::string>& session_id) const {
    std::vector<TaskRecord> list;
    {
        std::lock_guard lock(scheduler_->tasks_mutex);
        for (const auto& [_, r] : scheduler_->tasks)
            if (!session_id || r.session_id == *session_id) list.push_back(r);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const TaskRecord& a, const TaskRecord& b) { return a.created_ms < b.created_ms; });
    return list;
}

boost::asio::awaitable<Result<TaskRecord>> Kernel::task_wait(std::string id, std::uint64_t timeout_ms) const {
    const auto start = platform::mono_now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto record = task_status(id);
        if (!record || is_terminal(record->status)) co_return record;
        if (platform::elapsed_ms(start) > timeout_ms) co_return fail(KernelError::timeout(timeout_ms));
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace halvenor::kernel
