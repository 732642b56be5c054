// Task operations. Each takes at most one scheduler lock at a time.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/clock.h"
#include "platform/uuid.h"
#include "scheduler/scheduler.h"

namespace halvenor::scheduler {

// Dependencies must exist before the new id is made, so a task can never depend on itself or on a
// later one, and no cycle can form.
Result<TaskRecord> Scheduler::submit(const std::string& session_id, std::string name, std::int32_t priority,
                                     std::vector<std::string> deps, Json payload) {
    for (const auto& dep : deps) {
        std::lock_guard lock(tasks_mutex_);
        if (!tasks_.contains(dep)) return fail(KernelError::not_found("dependency " + dep));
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
        std::lock_guard lock(cancel_mutex_);
        cancel_flags_.emplace(record.id, std::make_shared<std::atomic<bool>>(false));
    }
    {
        std::lock_guard lock(tasks_mutex_);
        // Stores a copy, because the local record still feeds the queue entry and the return
        // value. The caller gets the state at submission, even if a worker has started the task by
        // then.
        tasks_.emplace(record.id, record);
    }
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push({record.id, record.priority, record.created_ms});
    }
    wake_.raise();
    return record;
}

Result<TaskRecord> Scheduler::status(const std::string& id) const {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return fail(KernelError::not_found("task " + id));
    return it->second;
}

Result<TaskRecord> Scheduler::cancel(const std::string& id) {
    {
        std::lock_guard lock(cancel_mutex_);
        // The flag must be set before cancelled_ is raised below, since a woken sleep looks at the
        // flag to learn whether the cancel was its own.
        if (auto it = cancel_flags_.find(id); it != cancel_flags_.end()) it->second->exchange(true);
    }
    TaskRecord copy;
    {
        std::lock_guard lock(tasks_mutex_);
        auto it = tasks_.find(id);
        if (it == tasks_.end()) return fail(KernelError::not_found("task " + id));
        // A finished task keeps its outcome and times; cancelling it is no error and returns the
        // record as it stands.
        if (!is_terminal(it->second.status)) {
            it->second.status = TaskStatus::Cancelled;
            it->second.finished_ms = platform::now_ms();
            it->second.error = "cancelled";
        }
        copy = it->second;
    }
    // Lets a running sleep end early; this is not the workers' wake signal.
    cancelled_.raise();
    return copy;
}

std::vector<TaskRecord> Scheduler::list(const std::optional<std::string>& session_id) const {
    std::vector<TaskRecord> list;
    {
        std::lock_guard lock(tasks_mutex_);
        for (const auto& [_, r] : tasks_)
            if (!session_id || r.session_id == *session_id) list.push_back(r);
    }
    // The map yields records in no set order, so tasks created in the same millisecond may come
    // out either way round. Sorting works on copies, after the lock is released.
    std::stable_sort(list.begin(), list.end(),
                     [](const TaskRecord& a, const TaskRecord& b) { return a.created_ms < b.created_ms; });
    return list;
}

boost::asio::awaitable<Result<TaskRecord>> Scheduler::wait(std::string id, std::uint64_t timeout_ms) const {
    const auto start = platform::mono_now();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        auto record = status(id);
        // The record is looked at before the clock, so a finished task is returned even with a
        // timeout of 0, and an unknown id fails at once. With a timeout of 12, polls at about 0, 5
        // and 10 ms go on and the one near 15 ms gives up.
        if (!record || is_terminal(record->status)) co_return record;
        if (platform::elapsed_ms(start) > timeout_ms) co_return fail(KernelError::timeout(timeout_ms));
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace halvenor::scheduler
