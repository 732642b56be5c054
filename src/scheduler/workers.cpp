// Scheduler workers. A cycle takes a ticket on wake, then passes over the queue holding its lock:
// it drops entries whose task is no longer pending, fails those with a failed or cancelled
// dependency, holds back those not yet ready, and stops at the first ready one. Held-back entries
// go back before the lock is released. Lock order: queue, tasks, wake; cancel flags alone.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <mutex>

#include "kernel/kernel.h"
#include "platform/clock.h"
#include "scheduler/scheduler.h"

namespace halvenor::scheduler {

namespace asio = boost::asio;
using kernel::Kernel;

namespace {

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

std::string task_kind(const Json& payload) {
    const Json* kind = member(payload, "kind");
    return kind && kind->is_string() ? kind->get<std::string>() : "echo";
}

std::uint64_t sleep_ms(const Json& payload) {
    const Json* ms = member(payload, "ms");
    if (ms && ms->is_number_unsigned()) return ms->get<std::uint64_t>();
    if (ms && ms->is_number_integer() && ms->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(ms->get<std::int64_t>());
    return 10;
}

// Sleeps for ms, or until the task is cancelled.
asio::awaitable<void> cancellable_sleep(Scheduler& sched, const std::string& id, std::uint64_t ms) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(platform::deadline_after(platform::mono_now(), ms));
    for (;;) {
        auto ticket = sched.cancelled.ticket();
        if (sched.cancel_flag(id)) co_return;
        auto which = co_await (timer.async_wait(asio::use_awaitable) || sched.cancelled.wait(ticket));
        if (which.index() == 0) co_return;
    }
}

asio::awaitable<Result<Json>> run_kind(Kernel& kernel, const TaskRecord& task) {
    const std::string kind = task_kind(task.payload);
    if (kind == "echo") co_return task.payload;
    if (kind == "sleep") {
        const std::uint64_t ms = sleep_ms(task.payload);
        co_await cancellable_sleep(kernel.scheduler(), task.id, ms);
        co_return Json{{"slept_ms", ms}};
    }
    if (kind == "vfs_write") {
        auto path = required_text(task.payload, "path");
        if (!path) co_return fail(path.error());
        auto content = required_text(task.payload, "content");
        if (!content) co_return fail(content.error());
        if (auto ok = kernel.vfs_write(task.session_id, *path, *content); !ok) co_return fail(ok.error());
        co_return Json{{"wrote", *path}};
    }
    if (kind == "memory_set") {
        auto ns = required_text(task.payload, "namespace");
        if (!ns) co_return fail(ns.error());
        auto key = required_text(task.payload, "key");
        if (!key) co_return fail(key.error());
        const Json* value = member(task.payload, "value");
        // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
        Json stored = value ? *value : Json(nullptr);
        std::vector<std::string> no_tags;
        auto entry = co_await kernel.memory_set_async(task.session_id, *ns, *key, std::move(stored), std::move(no_tags),
                                                      std::nullopt);
        if (!entry) co_return fail(entry.error());
        co_return entry->to_value();
    }
    co_return fail(KernelError::invalid_argument("unknown task kind " + kind));
}

enum class Pass { Found, Nothing };

// One pass over the queue; on Found, `taken` is the entry to run.
Pass pass(Scheduler& sched, QueuedTask& taken) {
    std::lock_guard queue_lock(sched.queue_mutex);
    std::vector<QueuedTask> held_back;
    Pass outcome = Pass::Nothing;
    while (auto entry = sched.queue.pop()) {
        bool ready = true, failed = false, pending = false;
        {
            std::lock_guard tasks_lock(sched.tasks_mutex);
            auto it = sched.tasks.find(entry->id);
            pending = it != sched.tasks.end() && it->second.status == TaskStatus::Pending;
            if (pending) {
                for (const auto& dep : it->second.deps) {
                    auto d = sched.tasks.find(dep);
                    TaskStatus st = d == sched.tasks.end() ? TaskStatus::Failed : d->second.status;
                    if (is_failed_or_cancelled(st)) failed = true;
                    if (st != TaskStatus::Succeeded) ready = false;
                }
            }
        }
        if (!pending) continue;
        if (failed) {
            sched.finish_task(entry->id, TaskStatus::Failed, std::nullopt, "dependency failed");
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
    for (auto& e : held_back) sched.queue.push(std::move(e));
    return outcome;
}

}  // namespace

asio::awaitable<void> worker_loop(std::shared_ptr<Kernel> kernel) {
    Scheduler& sched = kernel->scheduler();
    for (;;) {
        const auto ticket = sched.wake.ticket();
        QueuedTask entry;
        if (pass(sched, entry) == Pass::Nothing) {
            co_await sched.wake.wait(ticket);
            continue;
        }
        TaskRecord task;
        {
            std::lock_guard lock(sched.tasks_mutex);
            auto it = sched.tasks.find(entry.id);
            if (it == sched.tasks.end() || it->second.status != TaskStatus::Pending) continue;
            it->second.status = TaskStatus::Running;
            it->second.started_ms = platform::now_ms();
            task = it->second;
        }
        if (sched.cancel_flag(task.id)) continue;
        auto outcome = co_await run_kind(*kernel, task);
        if (outcome)
            sched.finish_task(task.id, TaskStatus::Succeeded, std::move(*outcome), std::nullopt);
        else
            sched.finish_task(task.id, TaskStatus::Failed, std::nullopt, outcome.error().text());
    }
}

}  // namespace halvenor::scheduler

namespace halvenor::kernel {

boost::asio::awaitable<void> Kernel::start_workers(std::shared_ptr<Kernel> kernel) {
    auto executor = co_await boost::asio::this_coro::executor;
    const std::uint64_t count = std::max<std::uint64_t>(1, kernel->config().scheduler_workers);
    for (std::uint64_t i = 0; i < count; ++i)
        boost::asio::co_spawn(executor, scheduler::worker_loop(kernel), boost::asio::detached);
}

}  // namespace halvenor::kernel
