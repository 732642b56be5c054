#pragma once
// The task scheduler's shared state. Lock order: queue, then tasks, then the wake signal's own
// lock; cancel_flags is always taken alone. No scheduler lock is held across an await.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "platform/notify.h"

namespace halvenor::scheduler {

struct QueuedTask {
    std::string id;
    std::int32_t priority = 0;
    std::uint64_t created_ms = 0;
};

// Higher priority first, then older first; nothing else breaks ties.
struct QueueOrder {
    bool operator()(const QueuedTask& a, const QueuedTask& b) const {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.created_ms > b.created_ms;
    }
};

// A binary max-heap under QueueOrder.
class TaskQueue {
  public:
    void push(QueuedTask t);
    std::optional<QueuedTask> pop();
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }

  private:
    std::vector<QueuedTask> heap_;
};

struct Scheduler {
    std::mutex queue_mutex;
    TaskQueue queue;
    platform::Notify wake;
    std::mutex tasks_mutex;
    std::unordered_map<std::string, TaskRecord> tasks;
    std::mutex cancel_mutex;
    std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags;
    // Raised by every cancel so that a running sleep can end early; separate from wake, which
    // cancelling never raises.
    platform::Notify cancelled;

    // Records the outcome unless the task was cancelled meanwhile, then raises wake.
    void finish_task(const std::string& id, TaskStatus status, std::optional<Json> result,
                     std::optional<std::string> error);
    bool cancel_flag(const std::string& id);
};

}  // namespace halvenor::scheduler
