#include "scheduler/scheduler.h"

#include <algorithm>

#include "platform/clock.h"

namespace halvenor::scheduler {

void TaskQueue::push(QueuedTask t) {
    heap_.push_back(std::move(t));
    std::push_heap(heap_.begin(), heap_.end(), QueueOrder{});
}

std::optional<QueuedTask> TaskQueue::pop() {
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), QueueOrder{});
    QueuedTask top = std::move(heap_.back());
    heap_.pop_back();
    return top;
}

void Scheduler::finish_task(const std::string& id, TaskStatus status, std::optional<Json> result,
                            std::optional<std::string> error) {
    {
        std::lock_guard lock(tasks_mutex);
        auto it = tasks.find(id);
        if (it == tasks.end() || it->second.status == TaskStatus::Cancelled) return;
        it->second.status = status;
        it->second.result = std::move(result);
        it->second.error = std::move(error);
        it->second.finished_ms = platform::now_ms();
    }
    wake.raise();
}

bool Scheduler::cancel_flag(const std::string& id) {
    std::lock_guard lock(cancel_mutex);
    auto it = cancel_flags.find(id);
    return it != cancel_flags.end() && it->second->load();
}

}  // namespace halvenor::scheduler
