// Scheduler workers and the task kinds (the cycle and its lock order are in scheduler.h).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <mutex>

#include "platform/clock.h"
#include "platform/offload.h"
#include "scheduler/scheduler.h"

namespace halvenor::scheduler {

namespace asio = boost::asio;

namespace {

// The result points into payload and lasts only as long as it does. A member that is present but
// null gives a pointer, not nullptr.
const Json* member(const Json& payload, const char* name) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(name);
    return it == payload.end() ? nullptr : &*it;
}

Result<std::string> required_text(const Json& payload, const char* name) {
    const Json* v = member(payload, name);
    if (!v || !v->is_string()) return fail(KernelError::invalid_argument(std::string("missing ") + name));
    return v->get<std::string>();
}

// A missing or non-text kind means echo, while an unknown name is passed on for run_kind to
// refuse.
std::string task_kind(const Json& payload) {
    const Json* kind = member(payload, "kind");
    return kind && kind->is_string() ? kind->get<std::string>() : "echo";
}

// A non-negative integer may be held as signed or unsigned, so both are tried. Anything else, such
// as -5, 2.5 or "20", gives 10.
std::uint64_t sleep_ms(const Json& payload) {
    const Json* ms = member(payload, "ms");
    if (ms && ms->is_number_unsigned()) return ms->get<std::uint64_t>();
    if (ms && ms->is_number_integer() && ms->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(ms->get<std::int64_t>());
    return 10;
}

// The runner's write blocks, so it goes to the blocking pool.
asio::awaitable<Result<Json>> write_file(KindRunner& runner, const TaskRecord& task) {
    auto path = required_text(task.payload, "path");
    if (!path) co_return fail(path.error());
    auto content = required_text(task.payload, "content");
    if (!content) co_return fail(content.error());
    // Pointers to this frame's locals only: g++ 12 mishandles captures of a coroutine's parameters.
    KindRunner* const rp = &runner;
    const std::string* const sp = &task.session_id;
    const std::string* const pp = &*path;
    const std::string* const cp = &*content;
    // This frame stays suspended until the write has ended, which keeps path and content alive
    // behind the pointers.
    auto ok = co_await platform::offload([rp, sp, pp, cp] { return rp->vfs_write(*sp, *pp, *cp); });
    if (!ok) co_return fail(ok.error());
    co_return Json{{"wrote", *path}};
}

asio::awaitable<Result<Json>> set_entry(KindRunner& runner, const TaskRecord& task) {
    auto ns = required_text(task.payload, "namespace");
    if (!ns) co_return fail(ns.error());
    auto key = required_text(task.payload, "key");
    if (!key) co_return fail(key.error());
    const Json* value = member(task.payload, "value");
    // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
    std::string session = task.session_id;
    // A missing value is stored as JSON null, just like an explicit null.
    Json stored = value ? *value : Json(nullptr);
    auto entry = co_await runner.memory_set(std::move(session), std::move(*ns), std::move(*key), std::move(stored));
    if (!entry) co_return fail(entry.error());
    co_return entry->to_value();
}

}  // namespace

asio::awaitable<void> Scheduler::cancellable_sleep(const std::string& id, std::uint64_t ms) {
    // On a strand: a branch of the race may end on one thread while the other is being cancelled
    // on another, and the cancel would then reach a wait whose frame is already gone.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, sleep_on_strand(id, ms), asio::use_awaitable);
}

asio::awaitable<void> Scheduler::sleep_on_strand(const std::string& id, std::uint64_t ms) {
    using namespace asio::experimental::awaitable_operators;
    // The executor here is the strand made by cancellable_sleep, so the timer runs on it too.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The deadline is absolute because the loop may wait several times: if another task is
    // cancelled 40 ms into a 100 ms sleep, the next wait covers the remaining 60.
    timer.expires_at(platform::deadline_after(platform::mono_now(), ms));
    for (;;) {
        // The ticket comes before the flag check. A cancel that lands after the check raises the
        // signal after the ticket was taken, so the wait still ends.
        auto ticket = cancelled_.ticket();
        if (cancel_requested(id)) co_return;
        auto which = co_await (timer.async_wait(asio::use_awaitable) || cancelled_.wait(ticket));
        // Index 0 means the timer won. Otherwise some task was cancelled, perhaps another one, and
        // the loop checks this task's flag again.
        if (which.index() == 0) co_return;
    }
}

asio::awaitable<Result<Json>> Scheduler::run_kind(KindRunner& runner, const TaskRecord& task) {
    const std::string kind = task_kind(task.payload);
    if (kind == "echo") co_return task.payload;
    if (kind == "sleep") {
        const std::uint64_t ms = sleep_ms(task.payload);
        co_await cancellable_sleep(task.id, ms);
        // Reports the time asked for, not the time measured.
        co_return Json{{"slept_ms", ms}};
    }
    if (kind == "vfs_write") co_return co_await write_file(runner, task);
    if (kind == "memory_set") co_return co_await set_entry(runner, task);
    co_return fail(KernelError::invalid_argument("unknown task kind " + kind));
}

Scheduler::Pass Scheduler::pass(QueuedTask& taken) {
    // Held for the whole pass, so no other worker sees the queue while held-back entries are
    // missing from it. If A with priority 5 waits on B with priority 1, A is set aside, B is taken
    // and A goes back.
    std::lock_guard queue_lock(queue_mutex_);
    std::vector<QueuedTask> held_back;
    Pass outcome = Pass::Nothing;
    while (auto entry = queue_.pop()) {
        bool ready = true, failed = false, pending = false;
        {
            // This lock must end with the block, because finish_task below locks the same
            // non-recursive mutex.
            std::lock_guard tasks_lock(tasks_mutex_);
            auto it = tasks_.find(entry->id);
            pending = it != tasks_.end() && it->second.status == TaskStatus::Pending;
            if (pending) {
                for (const auto& dep : it->second.deps) {
                    auto d = tasks_.find(dep);
                    TaskStatus st = d == tasks_.end() ? TaskStatus::Failed : d->second.status;
                    // The loop looks at every dependency and failure outranks waiting: with one
                    // running and one failed, the task fails now instead of waiting for the first.
                    if (is_failed_or_cancelled(st)) failed = true;
                    if (st != TaskStatus::Succeeded) ready = false;
                }
            }
        }
        if (!pending) continue;
        if (failed) {
            // Raises wake during the pass. A dependent of this task that was popped earlier and
            // held back is then looked at again, as the worker's ticket predates the raise.
            finish_task(entry->id, TaskStatus::Failed, std::nullopt, "dependency failed");
            continue;
        }
        if (!ready) {
            held_back.push_back(std::move(*entry));
            continue;
        }
        taken = std::move(*entry);
        outcome = Pass::Found;
        break;
    }
    for (auto& e : held_back) queue_.push(std::move(e));
    return outcome;
}

// No lock is held between pass and take, so the status is tested again here. Test and change share
// one lock, so only one caller can move a task to running.
std::optional<TaskRecord> Scheduler::take(const std::string& id) {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || it->second.status != TaskStatus::Pending) return std::nullopt;
    it->second.status = TaskStatus::Running;
    it->second.started_ms = platform::now_ms();
    return it->second;
}

void Scheduler::finish_task(const std::string& id, TaskStatus status, std::optional<Json> result,
                       std::optional<std::string> error) {
    {
        std::lock_guard lock(tasks_mutex_);
        auto it = tasks_.find(id);
        // Tested under the same lock as the writes, so a cancel cannot slip in between and be
        // overwritten.
        if (it == tasks_.end() || it->second.status == TaskStatus::Cancelled) return;
        it->second.status = status;
        it->second.result = std::move(result);
        it->second.error = std::move(error);
        it->second.finished_ms = platform::now_ms();
    }
    // Tasks that depend on this one may now be ready, or due to fail, so waiting workers must pass
    // over the queue again.
    wake_.raise();
}

bool Scheduler::cancel_requested(const std::string& id) const {
    std::lock_guard lock(cancel_mutex_);
    auto it = cancel_flags_.find(id);
    return it != cancel_flags_.end() && it->second->load();
}

asio::awaitable<void> Scheduler::worker_loop(std::shared_ptr<Scheduler> self, std::shared_ptr<KindRunner> runner) {
    Scheduler& sched = *self;
    for (;;) {
        // Taken before the pass, so that a task queued after the scan but before the wait still
        // ends that wait.
        const auto ticket = sched.wake_.ticket();
        QueuedTask entry;
        if (sched.pass(entry) == Pass::Nothing) {
            co_await sched.wake_.wait(ticket);
            continue;
        }
        auto task = sched.take(entry.id);
        // The flag check catches a cancel that has set its flag but not yet reached the record.
        // Either way the worker goes straight to another pass, since more entries may be ready.
        if (!task || sched.cancel_requested(task->id)) continue;
        auto outcome = co_await sched.run_kind(*runner, *task);
        // A failed task becomes a record with the error's text, and the worker goes on to the next
        // one.
        if (outcome)
            sched.finish_task(task->id, TaskStatus::Succeeded, std::move(*outcome), std::nullopt);
        else
            sched.finish_task(task->id, TaskStatus::Failed, std::nullopt, outcome.error().text());
    }
}

asio::awaitable<void> Scheduler::start_workers(std::shared_ptr<KindRunner> runner, std::uint64_t count) {
    auto executor = co_await asio::this_coro::executor;
    // shared_from_this needs the scheduler to be owned by a shared_ptr already. The workers are
    // detached, so this returns once they are spawned, and a count of 0 still starts one.
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(1, count); ++i)
        asio::co_spawn(executor, worker_loop(shared_from_this(), runner), asio::detached);
}

}  // namespace halvenor::scheduler
