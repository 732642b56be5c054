#pragma once
// The task scheduler: the task table, the ready queue, the cancel flags and the workers that run
// tasks. Its locks are its own and never leave this class.
//
// Lock order: queue, then tasks, then the wake signal's own lock; the cancel flags are always taken
// alone. No lock is held across an await or a call into the kind runner.
//
// Submit stores the cancel flag, then the record, then the queue entry, and raises wake last, so a
// worker that sees the entry always finds the record and the flag. A worker's cycle takes a ticket
// on wake, then passes over the queue holding its lock: it drops entries whose task is no longer
// pending, fails those with a failed or cancelled dependency, holds back those not yet ready, and
// stops at the first ready one. Held-back entries go back before the lock is released.
//
// "echo" and "sleep" run here. "vfs_write" and "memory_set" reach the kernel through a KindRunner;
// its blocking call runs on the blocking pool, never on a runtime thread.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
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

// The kinds that act on behalf of the task's session; each runs that session's capability gate.
class KindRunner {
  public:
    virtual ~KindRunner() = default;
    // Blocking.
    virtual Result<void> vfs_write(const std::string& session_id, const std::string& path,
                                   std::string_view content) = 0;
    // Answered once the entry is durable, without holding a thread meanwhile.
    virtual boost::asio::awaitable<Result<MemoryEntry>> memory_set(std::string session_id, std::string ns,
                                                                   std::string key, Json value) = 0;
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
  public:
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The session is the caller's to check; every dependency must be a known task.
    Result<TaskRecord> submit(const std::string& session_id, std::string name, std::int32_t priority,
                              std::vector<std::string> deps, Json payload);
    Result<TaskRecord> status(const std::string& id) const;
    // A running task goes on (a sleep ends early); its outcome is dropped.
    Result<TaskRecord> cancel(const std::string& id);
    // Oldest first.
    std::vector<TaskRecord> list(const std::optional<std::string>& session_id) const;
    // The record once it is terminal, or Timeout after timeout_ms; it polls every 5 ms.
    boost::asio::awaitable<Result<TaskRecord>> wait(std::string id, std::uint64_t timeout_ms) const;

    // Starts `count` workers (at least one) on the calling coroutine's executor. They run for as
    // long as that executor does, and each holds the scheduler and the runner meanwhile.
    boost::asio::awaitable<void> start_workers(std::shared_ptr<KindRunner> runner, std::uint64_t count);

  private:
    enum class Pass { Found, Nothing };

    static boost::asio::awaitable<void> worker_loop(std::shared_ptr<Scheduler> self,
                                                    std::shared_ptr<KindRunner> runner);
    boost::asio::awaitable<Result<Json>> run_kind(KindRunner& runner, const TaskRecord& task);
    // Sleeps for ms, or until the task is cancelled.
    boost::asio::awaitable<void> cancellable_sleep(const std::string& id, std::uint64_t ms);
    boost::asio::awaitable<void> sleep_on_strand(const std::string& id, std::uint64_t ms);
    // One pass over the queue; on Found, `taken` is the entry to run.
    Pass pass(QueuedTask& taken);
    // Pending to running, unless the task left pending meanwhile.
    std::optional<TaskRecord> take(const std::string& id);
    // Records the outcome unless the task was cancelled meanwhile, then raises wake.
    void finish_task(const std::string& id, TaskStatus status, std::optional<Json> result,
                std::optional<std::string> error);
    bool cancel_requested(const std::string& id) const;

    mutable std::mutex queue_mutex_;
    TaskQueue queue_;
    platform::Notify wake_;
    mutable std::mutex tasks_mutex_;
    std::unordered_map<std::string, TaskRecord> tasks_;
    mutable std::mutex cancel_mutex_;
    std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags_;
    // Raised by every cancel so that a running sleep can end early; separate from wake, which
    // cancelling never raises.
    platform::Notify cancelled_;
};

}  // namespace halvenor::scheduler
