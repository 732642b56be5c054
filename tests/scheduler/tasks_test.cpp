/*
 * Drives whole kernels through task submission, waiting, cancelling and listing, and checks the
 * records that come out. Tests boot a kernel with a chosen worker count, submit JSON payloads and
 * block on the fixture's runtime until a task is terminal. Where order matters, a sleep task first
 * occupies a worker, so that what follows is surely queued before any of it can run. Timing is
 * checked through the started and finished stamps in the records, not by measuring in the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "support/kernel_fixture.h"
#include "memory/memory_store.h"
#include "scheduler/scheduler.h"

namespace halvenor::kernel {
namespace {

using testing::KernelTest;

class Tasks : public KernelTest {
  protected:
    // A refused submission marks the test failed and yields an empty record, so the test goes on
    // instead of reading a missing value. Tests that expect a refusal call task_submit directly.
    TaskRecord submit(Kernel& k, Json payload, std::int32_t priority = 0, std::vector<std::string> deps = {},
                      const std::string& session = "default") {
        auto r = k.task_submit(session, "t", priority, std::move(deps), std::move(payload));
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? *r : TaskRecord{};
    }
    // Blocks the test thread until the task is terminal. A timeout comes back as an error, which
    // fails the test here.
    TaskRecord wait(Kernel& k, const std::string& id, std::uint64_t timeout_ms = 5000) {
        auto r = rt_.block_on(k.task_wait(id, timeout_ms));
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? *r : TaskRecord{};
    }
    // Polls for about five seconds at most. The task must still be running when the poll sees it,
    // so callers pass sleeps much longer than the 1 ms step. A failed ASSERT leaves only this
    // helper, not the calling test.
    void wait_running(Kernel& k, const std::string& id) {
        for (int i = 0; i < 5000 && k.task_status(id)->status == TaskStatus::Pending; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(k.task_status(id)->status, TaskStatus::Running);
    }
};

struct KindCase {
    const char* payload;
    TaskStatus status;
    const char* result;  // compact JSON, or nullptr
    // The exact error text, or nullptr when the record must hold none.
    const char* error;
};

// A payload that is no object, or whose kind is no string, is its own result. A sleep whose ms is
// missing, negative, fractional or a string falls back to 10, while 0 is taken as given.
TEST_F(Tasks, KindsAndTheirResults) {
    auto k = boot();
    const KindCase cases[] = {
        {R"("text")", TaskStatus::Succeeded, R"("text")", nullptr},
        {"[1,2]", TaskStatus::Succeeded, "[1,2]", nullptr},
        {"null", TaskStatus::Succeeded, "null", nullptr},
        {R"({"kind":5,"x":1})", TaskStatus::Succeeded, R"({"kind":5,"x":1})", nullptr},
        {R"({"kind":"echo","b":2})", TaskStatus::Succeeded, R"({"b":2,"kind":"echo"})", nullptr},
        {R"({"kind":"Echo"})", TaskStatus::Failed, nullptr, "invalid argument: unknown task kind Echo"},
        {R"({"kind":"sleep"})", TaskStatus::Succeeded, R"({"slept_ms":10})", nullptr},
        {R"({"kind":"sleep","ms":-1})", TaskStatus::Succeeded, R"({"slept_ms":10})", nullptr},
        {R"({"kind":"sleep","ms":2.5})", TaskStatus::Succeeded, R"({"slept_ms":10})", nullptr},
        {R"({"kind":"sleep","ms":"5"})", TaskStatus::Succeeded, R"({"slept_ms":10})", nullptr},
        {R"({"kind":"sleep","ms":0})", TaskStatus::Succeeded, R"({"slept_ms":0})", nullptr},
        {R"({"kind":"memory_set","key":"k"})", TaskStatus::Failed, nullptr, "invalid argument: missing namespace"},
        {R"({"kind":"memory_set","namespace":"n","key":7})", TaskStatus::Failed, nullptr,
         "invalid argument: missing key"},
    };
    for (const auto& c : cases) {
        auto done = wait(*k, submit(*k, Json::parse(c.payload)).id);
        EXPECT_EQ(done.status, c.status) << c.payload;
        if (c.result) {
            ASSERT_TRUE(done.result) << c.payload;
            // Compared as text, so key order counts: the echo payload has kind before b, yet its
            // result lists b first.
            EXPECT_EQ(json_compact(*done.result), c.result);
        } else {
            EXPECT_FALSE(done.result) << c.payload;
        }
        EXPECT_EQ(done.error.value_or(""), c.error ? c.error : "") << c.payload;
        // Failed kinds carry a start time too: a bad kind or argument is found when the task runs,
        // not when it is submitted.
        EXPECT_TRUE(done.started_ms && done.finished_ms);
    }
}

TEST_F(Tasks, MemorySetStoresNullWithoutValueAndRespectsTheSessionsCapability) {
    auto k = boot();
    auto done = wait(*k, submit(*k, Json::parse(R"({"kind":"memory_set","namespace":"n","key":"k"})")).id);
    ASSERT_EQ(done.status, TaskStatus::Succeeded);
    // The payload names no value, yet the result must hold an explicit null, and the store must
    // have an entry for the key.
    EXPECT_EQ((*done.result)["value"], nullptr);
    EXPECT_EQ((*done.result)["namespace"], "n");
    EXPECT_TRUE(k->memory_get("default", "n", "k")->value.is_null());

    // The session is created without the memory capability. Submitting still succeeds; the denial
    // appears as the task's own failure.
    ASSERT_TRUE(k->session_create("nomem", "n", {}));
    auto denied =
        wait(*k, submit(*k, Json::parse(R"({"kind":"memory_set","namespace":"n","key":"x"})"), 0, {}, "nomem").id);
    EXPECT_EQ(denied.status, TaskStatus::Failed);
    EXPECT_EQ(denied.error, "permission denied: session nomem lacks capability allow_memory");
}

TEST_F(Tasks, OneWorkerTakesHighestPriorityThenOldest) {
    // With a single worker, the order of the writes is the order in which tasks were taken.
    auto k = boot(1);
    // Subscribed before any task is submitted, so that no write is missed.
    auto events = k->memory().events().subscribe();
    // Holds the only worker while the four writes queue up; otherwise a0 would run as soon as it
    // was submitted.
    auto blocker = submit(*k, Json::parse(R"({"kind":"sleep","ms":100})"));
    wait_running(*k, blocker.id);
    auto set = [](const char* key) { return Json{{"kind", "memory_set"}, {"namespace", "order"}, {"key", key}}; };
    submit(*k, set("a0"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct created_ms
    submit(*k, set("b1"), 1);
    auto lowest = submit(*k, set("c-1"), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    submit(*k, set("d0"), 0);
    // The lowest priority runs last, so once it is done the other three have written as well.
    wait(*k, lowest.id);
    std::vector<std::string> order;
    for (;;) {
        auto got = events.try_recv();
        auto* e = std::get_if<Event>(&got);
        // Anything other than an event, such as an empty channel, ends the collection.
        if (!e) break;
        order.push_back(e->payload["key"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "a0", "d0", "c-1"}));
}

TEST_F(Tasks, DependenciesHoldBackAndFailDependents) {
    auto k = boot(2);
    auto a = submit(*k, Json::parse(R"({"kind":"sleep","ms":50})"));
    // Priority 9 and a free second worker would start b at once if the dependency did not hold it
    // back.
    auto b = submit(*k, Json("b"), 9, {a.id});
    auto done_b = wait(*k, b.id);
    auto done_a = *k->task_status(a.id);
    EXPECT_EQ(done_b.status, TaskStatus::Succeeded);
    // Stamps are whole milliseconds, so a start in the same millisecond as the finish is allowed.
    EXPECT_GE(*done_b.started_ms, *done_a.finished_ms);

    auto bad = submit(*k, Json::parse(R"({"kind":"nope"})"));
    // One failed dependency is enough, though a has succeeded. Whether bad fails before or after
    // this submission makes no difference.
    auto after_bad = wait(*k, submit(*k, Json(1), 0, {a.id, bad.id}).id);
    EXPECT_EQ(after_bad.status, TaskStatus::Failed);
    EXPECT_EQ(after_bad.error, "dependency failed");
    // No start time: the dependent was failed without ever being given to a worker.
    EXPECT_FALSE(after_bad.started_ms);
    EXPECT_FALSE(after_bad.result);
}

TEST_F(Tasks, ReadyLowPriorityRunsWhileHighPriorityWaitsForItsDependency) {
    auto k = boot(2);
    // Takes one of the two workers for 300 ms. The other must pass over the blocked high-priority
    // task and not sit waiting on it.
    auto slow = submit(*k, Json::parse(R"({"kind":"sleep","ms":300})"));
    wait_running(*k, slow.id);
    auto high = submit(*k, Json("high"), 5, {slow.id});
    auto low = wait(*k, submit(*k, Json("low"), 0).id);
    EXPECT_EQ(low.status, TaskStatus::Succeeded);
    // The sleep is still unfinished, which shows that low did not wait behind high.
    EXPECT_NE(k->task_status(slow.id)->status, TaskStatus::Succeeded);
    auto done_high = wait(*k, high.id);
    EXPECT_GE(*done_high.started_ms, *k->task_status(slow.id)->finished_ms);
}

TEST_F(Tasks, UnknownDependencyStoresNothing) {
    auto k = boot();
    auto ok = submit(*k, Json(1));
    auto r = k->task_submit("default", "t", 0, {ok.id, "missing-1", "missing-2"}, Json(2));
    ASSERT_FALSE(r);
    // Two dependencies are missing; the error names the first in the given order.
    EXPECT_EQ(r.error().text(), "not found: dependency missing-1");
    // Only the first task is listed, so the refused one left no record behind.
    EXPECT_EQ(k->task_list(std::nullopt).size(), 1u);
    auto nosession = k->task_submit("ghost", "t", 0, {}, Json(2));
    ASSERT_FALSE(nosession);
    EXPECT_EQ(nosession.error().text(), "not found: session ghost");
}

TEST_F(Tasks, CancelRules) {
    auto k = boot(1);
    auto blocker = submit(*k, Json::parse(R"({"kind":"sleep","ms":100})"));
    wait_running(*k, blocker.id);
    auto pending = submit(*k, Json("never"));
    auto first = k->task_cancel(pending.id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, TaskStatus::Cancelled);
    EXPECT_EQ(first->error, "cancelled");
    EXPECT_FALSE(first->started_ms);
    // Long enough for a second cancel to give a different finish time if it rewrote the record.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto second = k->task_cancel(pending.id);
    EXPECT_EQ(second->finished_ms, first->finished_ms);

    // A dependent of a cancelled task is accepted, and fails without starting.
    auto dependent = wait(*k, submit(*k, Json(1), 0, {pending.id}).id);
    EXPECT_EQ(dependent.error, "dependency failed");
    EXPECT_FALSE(k->task_status(pending.id)->started_ms);
    EXPECT_FALSE(k->task_status(pending.id)->result);

    auto done = wait(*k, submit(*k, Json("x")).id);
    // Cancelling a finished task is no error: it returns the record as it stands.
    auto unchanged = k->task_cancel(done.id);
    EXPECT_EQ(unchanged->status, TaskStatus::Succeeded);
    EXPECT_FALSE(unchanged->error);
    EXPECT_EQ(k->task_cancel("nope").error().text(), "not found: task nope");
}

TEST_F(Tasks, CancellingARunningSleepEndsItEarly) {
    auto k = boot(1);
    // A sleep that would never end; its deadline saturates instead of overflowing.
    auto forever = submit(*k, Json{{"kind", "sleep"}, {"ms", std::numeric_limits<std::uint64_t>::max()}});
    // Cancelling while still pending would never touch the worker, so the sleep must have started.
    wait_running(*k, forever.id);
    auto cancelled = k->task_cancel(forever.id);
    EXPECT_EQ(cancelled->status, TaskStatus::Cancelled);
    // The only worker is free again.
    auto next = wait(*k, submit(*k, Json("next")).id, 3000);
    // With one worker, this can succeed only if the cancel really woke the sleep.
    EXPECT_EQ(next.status, TaskStatus::Succeeded);
    // Read again after the worker has moved on: the interrupted sleep must not overwrite the
    // cancelled state with a result.
    auto record = *k->task_status(forever.id);
    EXPECT_EQ(record.status, TaskStatus::Cancelled);
    EXPECT_FALSE(record.result);
    EXPECT_EQ(record.error, "cancelled");
}

TEST_F(Tasks, WaitRules) {
    auto k = boot(1);
    auto missing = rt_.block_on(k->task_wait("nope", 100));
    EXPECT_EQ(missing.error().text(), "not found: task nope");
    auto done = wait(*k, submit(*k, Json(1)).id);
    EXPECT_TRUE(rt_.block_on(k->task_wait(done.id, 0)));  // terminal: at once, even with 0

    auto blocker = submit(*k, Json::parse(R"({"kind":"sleep","ms":200})"));
    wait_running(*k, blocker.id);
    auto pending = submit(*k, Json(2));
    // The worker is busy, so this task cannot be terminal yet, and a timeout of 0 gives up at
    // once.
    auto timed_out = rt_.block_on(k->task_wait(pending.id, 0));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "timeout after 0 ms");
}

TEST_F(Tasks, ZeroWorkersStillRunsOne) {
    // A count of 0 must still give a working kernel, or this wait would time out.
    auto k = boot(0);
    EXPECT_EQ(wait(*k, submit(*k, Json("x")).id).status, TaskStatus::Succeeded);
}

TEST_F(Tasks, ListFiltersBySessionOldestFirst) {
    auto k = boot();
    ASSERT_TRUE(k->session_create("s2", "s2", {}));
    auto a = submit(*k, Json(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto b = submit(*k, Json(2), 0, {}, "s2");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto c = submit(*k, Json(3));
    auto all = k->task_list(std::nullopt);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, a.id);
    EXPECT_EQ(all[1].id, b.id);
    EXPECT_EQ(all[2].id, c.id);
    auto mine = k->task_list(std::string("default"));
    ASSERT_EQ(mine.size(), 2u);
    // Index 1 is c, since b belongs to the other session.
    EXPECT_EQ(mine[1].id, c.id);
    // An unknown session gives an empty list here, not an error as in task_submit.
    EXPECT_TRUE(k->task_list(std::string("nobody")).empty());
}

TEST_F(Tasks, ManyTasksUnderSeveralWorkersEachRunOnce) {
    auto k = boot(4);
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> deps;
        // Each task depends on the one ten before it, which makes ten chains of twenty.
        if (i >= 10) deps.push_back(ids[i - 10]);
        // The priorities often run against the chains: task 17 has priority 3 but must wait for
        // task 7, which has 0.
        ids.push_back(
            submit(*k, Json{{"kind", "memory_set"}, {"namespace", "many"}, {"key", std::to_string(i)}}, i % 7, deps)
                .id);
    }
    for (const auto& id : ids) EXPECT_EQ(wait(*k, id).status, TaskStatus::Succeeded);
    // Each task writes its own key, so 200 entries mean that no write was lost.
    EXPECT_EQ(k->memory_search("default", std::string("many"), std::nullopt, std::nullopt)->size(), 200u);
    for (std::size_t i = 10; i < ids.size(); ++i)
        EXPECT_GE(*k->task_status(ids[i])->started_ms, *k->task_status(ids[i - 10])->finished_ms);
}

}  // namespace
}  // namespace halvenor::kernel
