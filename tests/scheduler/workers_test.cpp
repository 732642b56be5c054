// The scheduler on its own, with kinds that record how they were run in place of the kernel.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "platform/runtime.h"
#include "scheduler/scheduler.h"

namespace halvenor::scheduler {
namespace {

using namespace std::chrono_literals;

// Runs the scheduler's workers against a fake runner that counts calls by name and can hold one
// write open until the test releases it. Tests submit JSON payloads, wait for the task records,
// then compare them with the runner's counters. The runner keeps a reference to the runtime's
// context so that it can tell whether a write ran on a runtime thread. Its counters sit behind one
// mutex, because workers raise them while test threads read them.
class RecordingKinds final : public KindRunner {
  public:
    explicit RecordingKinds(boost::asio::io_context& runtime) : runtime_(runtime) {}

    Result<void> vfs_write(const std::string& session_id, const std::string& path, std::string_view content) override {
        {
            std::lock_guard lock(mutex_);
            ++writes_[path];
            // True when the calling thread is one that is running the context, which is how a
            // blocking write on a runtime thread shows up.
            if (runtime_.get_executor().running_in_this_thread()) ++writes_on_runtime_;
        }
        // The wait comes after the count and outside the lock: calls("held") can then report 1
        // while the write is still blocked here, without the reader blocking too.
        if (path == "held") release_.wait();
        if (session_id == "readonly") return fail(KernelError::permission_denied("session readonly lacks vfs_write"));
        (void)content;
        return {};
    }

    // The arguments are taken by value, so the coroutine frame owns them even if it is resumed
    // after the caller's own strings are gone.
    boost::asio::awaitable<Result<MemoryEntry>> memory_set(std::string session_id, std::string ns, std::string key,
                                                           Json value) override {
        {
            std::lock_guard lock(mutex_);
            ++sets_[key];
        }
        MemoryEntry entry;
        entry.namespace_ = std::move(ns);
        entry.key = std::move(key);
        entry.value = std::move(value);
        // The session goes into the tags so that a test can read back from the task's result which
        // session the runner was given.
        entry.tags = {session_id};
        co_return entry;
    }

    // May be called once per object, as a second set_value throws. The shared future stays ready
    // afterwards, so later writes to "held" pass straight through.
    void release() { released_.set_value(); }
    int writes_on_runtime() {
        std::lock_guard lock(mutex_);
        return writes_on_runtime_;
    }
    int calls(const std::string& name) {
        std::lock_guard lock(mutex_);
        // Sums both maps, so one name serves either kind. A name that never reached the runner
        // gives 0, and operator[] inserts it, so even this read needs the lock.
        return writes_[name] + sets_[name];
    }

  private:
    boost::asio::io_context& runtime_;
    std::promise<void> released_;
    // Must stay below released_: members are initialised in declaration order, and this one takes
    // its future from that promise.
    std::shared_future<void> release_ = released_.get_future().share();
    std::mutex mutex_;
    std::map<std::string, int> writes_;
    std::map<std::string, int> sets_;
    int writes_on_runtime_ = 0;
};

class Workers : public ::testing::Test {
  protected:
    void start(std::uint64_t workers) {
        kinds_ = std::make_shared<RecordingKinds>(rt_.context());
        rt_.block_on(sched_->start_workers(kinds_, workers));
    }
    TaskRecord submit(Json payload, std::vector<std::string> deps = {}, const std::string& session = "s") {
        auto r = sched_->submit(session, "t", 0, std::move(deps), std::move(payload));
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? *r : TaskRecord{};
    }
    // The wait runs on the runtime; nullopt when it did not end in time.
    std::optional<TaskRecord> wait(const std::string& id, std::chrono::milliseconds limit = 5s) {
        // Two limits apply: the scheduler gets limit in milliseconds, and this thread waits one
        // second longer. With the default that is 5000 ms inside and 6 s outside, so a blocked
        // runtime thread still ends in nullopt rather than a hang.
        auto done = boost::asio::co_spawn(rt_.context(), sched_->wait(id, limit.count()), boost::asio::use_future);
        if (done.wait_for(limit + 1s) != std::future_status::ready) return std::nullopt;
        auto r = done.get();
        if (!r) return std::nullopt;
        return *r;
    }
    // Polls at 1 ms steps, up to 5000 times, until the task leaves Pending. A task that has
    // already finished fails the assertion too, so this suits tasks that are held open.
    void wait_running(const std::string& id) {
        for (int i = 0; i < 5000 && sched_->status(id)->status == TaskStatus::Pending; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(sched_->status(id)->status, TaskStatus::Running);
    }

    // One runtime thread: a worker that blocked it would stop everything else.
    platform::Runtime rt_{1};
    // Declared after rt_, so the fixture drops these handles before it destroys the runtime whose
    // context the runner refers to.
    std::shared_ptr<Scheduler> sched_ = std::make_shared<Scheduler>();
    std::shared_ptr<RecordingKinds> kinds_;
};

TEST_F(Workers, AHeldWorkspaceWriteLeavesTheRuntimeFree) {
    start(2);
    auto held = submit(Json{{"kind", "vfs_write"}, {"path", "held"}, {"content", "c"}});
    wait_running(held.id);
    auto echo = wait(submit(Json("meanwhile")).id);
    // Released before the assertion, since a failed ASSERT returns at once and would leave the
    // write blocked during teardown.
    kinds_->release();
    ASSERT_TRUE(echo) << "the runtime's only thread was taken by the write";
    EXPECT_EQ(echo->status, TaskStatus::Succeeded);

    auto written = wait(held.id);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, TaskStatus::Succeeded);
    EXPECT_EQ(json_compact(*written->result), R"({"wrote":"held"})");
    auto denied = wait(submit(Json{{"kind", "vfs_write"}, {"path", "x"}, {"content", "c"}}, {}, "readonly").id);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->error, "permission denied: session readonly lacks vfs_write");
    // Checked last, so it covers both the held write and the denied one.
    EXPECT_EQ(kinds_->writes_on_runtime(), 0);
}

TEST_F(Workers, MemorySetGetsTheTasksSessionAndPayload) {
    start(1);
    auto done = wait(submit(Json{{"kind", "memory_set"}, {"namespace", "n"}, {"key", "k"}, {"value", {1, 2}}},
                            {}, "agent")
                         .id);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, TaskStatus::Succeeded);
    EXPECT_EQ((*done->result)["namespace"], "n");
    EXPECT_EQ((*done->result)["value"], Json::parse("[1,2]"));
    EXPECT_EQ((*done->result)["tags"], Json::parse(R"(["agent"])"));
}

// A write still running at shutdown: the runtime waits for it, then drops the worker with it.
TEST(WorkersAtShutdown, AWriteStillRunningKeepsTheRuntimeUntilItEnds) {
    auto rt = std::make_unique<platform::Runtime>(1);
    auto sched = std::make_shared<Scheduler>();
    auto kinds = std::make_shared<RecordingKinds>(rt->context());
    // Watches the runner without owning it; it expires once the worker's reference is gone as well
    // as the test's.
    std::weak_ptr<KindRunner> watch = kinds;
    rt->block_on(sched->start_workers(kinds, 1));
    auto held = sched->submit("s", "t", 0, {}, Json{{"kind", "vfs_write"}, {"path", "held"}, {"content", "c"}});
    ASSERT_TRUE(held);
    // Polls the runner's counter rather than the task's status, because the counter proves that
    // vfs_write itself has been entered.
    for (int i = 0; i < 5000 && kinds->calls("held") == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(kinds->calls("held"), 1);

    std::atomic<bool> released{false};
    // Takes a raw pointer on purpose: a shared_ptr copy in the thread would be one more owner and
    // could keep watch from expiring.
    std::thread releaser([&, k = kinds.get()] {
        std::this_thread::sleep_for(50ms);
        // Set before the release, so the flag is already true by the time the write can end.
        released = true;
        k->release();
    });
    kinds.reset();
    rt.reset();
    EXPECT_TRUE(released.load()) << "the runtime went while the write still ran";
    releaser.join();
    EXPECT_TRUE(watch.expired()) << "the worker outlived its runtime";
}

// Clients submit, cancel and read from their own threads while the workers finish tasks. Each
// task names itself in its payload, so the runner can tell how often it ran.
TEST(WorkersUnderLoad, ConcurrentSubmitCancelAndFinishKeepEveryRule) {
    platform::Runtime rt(4);
    auto sched = std::make_shared<Scheduler>();
    auto kinds = std::make_shared<RecordingKinds>(rt.context());
    kinds->release();
    rt.block_on(sched->start_workers(kinds, 4));

    std::mutex ids_mutex;
    std::vector<std::string> ids;
    // The seed fixes a client's random choices but not how the threads interleave. Names such as
    // "3-17" are unique across clients, so a count belongs to one task.
    auto client = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 150; ++i) {
            const std::string name = std::to_string(seed) + "-" + std::to_string(i);
            std::vector<std::string> deps;
            {
                std::lock_guard lock(ids_mutex);
                // Picks up to two dependencies, possibly the same id twice and possibly another
                // client's task. They are drawn from tasks already submitted, so no cycle can
                // form.
                for (int d = 0; d < 2 && !ids.empty(); ++d)
                    if (rng() % 2) deps.push_back(ids[rng() % ids.size()]);
            }
            Json payload;
            switch (rng() % 4) {
                case 0: payload = Json{{"kind", "memory_set"}, {"namespace", "n"}, {"key", name}}; break;
                case 1: payload = Json{{"kind", "vfs_write"}, {"path", name}, {"content", "c"}}; break;
                case 2: payload = Json{{"kind", "sleep"}, {"ms", rng() % 3}}; break;
                default: payload = Json{{"kind", "echo"}}; break;
            }
            auto r = sched->submit("s", name, static_cast<std::int32_t>(rng() % 5), deps, payload);
            ASSERT_TRUE(r);
            std::string victim;
            {
                std::lock_guard lock(ids_mutex);
                ids.push_back(r->id);
                // The id is copied under the lock, as another client's push_back may reallocate
                // the vector. The cancel itself runs unlocked, and its target may already have
                // finished.
                if (rng() % 4 == 0) victim = ids[rng() % ids.size()];
            }
            if (!victim.empty()) {
                ASSERT_TRUE(sched->cancel(victim));
            }
            if (i % 10 == 0) (void)sched->list(std::nullopt);
        }
    };
    std::vector<std::thread> clients;
    for (unsigned seed = 1; seed <= 4; ++seed) clients.emplace_back(client, seed);
    for (auto& c : clients) c.join();

    // The clients have been joined, so ids is read without its mutex.
    for (const auto& id : ids) {
        auto r = rt.block_on(sched->wait(id, 20'000));
        ASSERT_TRUE(r) << r.error().text();
        const TaskRecord& t = *r;
        ASSERT_TRUE(t.finished_ms);
        const int calls = kinds->calls(t.name);
        switch (t.status) {
            case TaskStatus::Succeeded:
                for (const auto& dep : t.deps) {
                    auto d = *sched->status(dep);
                    EXPECT_EQ(d.status, TaskStatus::Succeeded);
                    // A dependent task may start in the same millisecond in which its dependency
                    // finished, but not earlier.
                    EXPECT_GE(*t.started_ms, *d.finished_ms);
                }
                EXPECT_LE(calls, 1) << t.name;
                break;
            case TaskStatus::Failed:
                // Session "s" is never refused by the runner, so the failure expected here is one
                // passed on from a dependency.
                EXPECT_EQ(t.error, "dependency failed");
                EXPECT_FALSE(t.started_ms);
                EXPECT_EQ(calls, 0) << t.name;
                break;
            case TaskStatus::Cancelled:
                EXPECT_EQ(t.error, "cancelled");
                // A task cancelled after it started may have reached the runner once; one without
                // a start time must not have reached it.
                EXPECT_LE(calls, 1) << t.name;
                if (!t.started_ms) {
                    EXPECT_EQ(calls, 0) << t.name;
                }
                break;
            default:
                ADD_FAILURE() << "not terminal: " << t.name;
        }
        const std::string kind = t.payload.value("kind", "");
        // Tightens the bound above for the two kinds that the runner counts; sleep and echo leave
        // its counters at 0.
        if (t.status == TaskStatus::Succeeded && (kind == "memory_set" || kind == "vfs_write")) {
            EXPECT_EQ(calls, 1) << t.name;
        }
    }
    EXPECT_EQ(kinds->writes_on_runtime(), 0);
    rt.stop();
}

}  // namespace
}  // namespace halvenor::scheduler
