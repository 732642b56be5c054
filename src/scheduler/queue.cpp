/*
 * Keeps the queue as a heap whose front is the next entry by QueueOrder; it takes no lock, so the
 * caller must hold one.
 */
#include "scheduler/scheduler.h"

#include <algorithm>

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

}  // namespace halvenor::scheduler
