#include "platform/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/offload.h"
#include "platform/runtime.h"

namespace asio = boost::asio;

namespace halvenor::platform {
namespace {

void wait_until(const std::atomic<int>& value, int expected) {
    for (int i = 0; i < 2000 && value.load() != expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Notify, RaiseAfterTicketEndsWaitAtOnce) {
    Runtime rt(2);
    Notify n;
    auto ticket = n.ticket();
    n.raise();
    // Would hang if the raise between ticket and wait were lost.
    rt.block_on([&]() -> asio::awaitable<void> { co_await n.wait(ticket); }());
    EXPECT_EQ(n.ticket(), ticket + 1);
}

TEST(Notify, RaiseWakesEveryWaiterAndStoresNoPermit) {
    Runtime rt(4);
    Notify n;
    std::atomic<int> woken = 0;
    const auto ticket = n.ticket();
    for (int i = 0; i < 8; ++i)
        asio::co_spawn(
            rt.executor(),
            [&]() -> asio::awaitable<void> {
                co_await n.wait(ticket);
                ++woken;
            },
            asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 0);
    n.raise();
    wait_until(woken, 8);
    EXPECT_EQ(woken.load(), 8);

    // A waiter with the current ticket is not woken by the earlier raise.
    std::atomic<int> late = 0;
    asio::co_spawn(
        rt.executor(),
        [&, t = n.ticket()]() -> asio::awaitable<void> {
            co_await n.wait(t);
            ++late;
        },
        asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(late.load(), 0);
    n.raise();
    wait_until(late, 1);
    EXPECT_EQ(late.load(), 1);
}

TEST(Offload, RunsOnPoolAndResumesOnRuntime) {
    Runtime rt(2);
    auto caller = std::this_thread::get_id();
    auto [worker, resumed_in_runtime] = rt.block_on([&]() -> asio::awaitable<std::pair<std::thread::id, bool>> {
        auto id = co_await offload([] { return std::this_thread::get_id(); });
        co_return std::pair{id, rt.context().get_executor().running_in_this_thread()};
    }());
    EXPECT_NE(worker, caller);
    EXPECT_TRUE(resumed_in_runtime);
}

std::atomic<int> g_pool_named{0};
asio::thread_pool& counted_pool() {
    ++g_pool_named;
    return blocking_pool();
}

// Work that runs in place never names a pool, so none is made (and none of its threads started)
// for it; handed off, the pool is named then.
TEST(Offload, InPlaceWorkNamesNoPool) {
    std::thread::id ran_on, loop_thread;
    std::thread([&] {
        const BlockingAllowed here;
        asio::io_context loop(1);
        loop_thread = std::this_thread::get_id();
        auto body = [&]() -> asio::awaitable<void> {
            ran_on = co_await offload_to(&counted_pool, [] { return std::this_thread::get_id(); });
        };
        asio::co_spawn(loop, body(), asio::detached);
        loop.run();
    }).join();
    EXPECT_EQ(ran_on, loop_thread);
    EXPECT_EQ(g_pool_named.load(), 0);
    Runtime rt(1);
    const auto worker = rt.block_on(offload_to(&counted_pool, [] { return std::this_thread::get_id(); }));
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(g_pool_named.load(), 1);
}

TEST(Offload, WorkWithOwningCapturesIsDestroyedOnce) {
    Runtime rt(2);
    auto shared = std::make_shared<int>(7);
    std::weak_ptr<int> watch = shared;
    std::unordered_map<std::string, std::string> table{{"k", std::string(100, 'v')}};
    auto got = rt.block_on([&]() -> asio::awaitable<std::size_t> {
        // Named first: g++ 12 destroys a capturing temporary of a co_await expression twice.
        auto job = [p = std::move(shared), t = std::move(table)] { return *p + t.at("k").size(); };
        co_return co_await offload(std::move(job));
    }());
    EXPECT_EQ(got, 107u);
    // The pool thread drops its copy of the work just after resuming the caller.
    for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired());
}

asio::awaitable<int> held_job(asio::thread_pool* pool, std::atomic<int>* started, std::shared_future<void> gate) {
    auto* s = started;  // lambdas capture locals only, never parameters
    auto g = gate;
    auto* p = pool;
    auto job = [s, g] {
        ++*s;
        g.wait();
        return 1;
    };
    co_return co_await offload_to(*p, std::move(job));
}

TEST(Offload, GuestsHaveTheirOwnPoolBoundedToTheProcessors) {
    Runtime rt(2);
    const int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    std::vector<std::future<int>> guests;
    for (int i = 0; i < n + 2; ++i)
        guests.push_back(asio::co_spawn(rt.context(), held_job(&guest_pool(), &started, gate), asio::use_future));
    wait_until(started, n);
    // Every guest thread is held: blocking work still runs at once, and the extra guests wait.
    EXPECT_EQ(rt.block_on(offload([] { return 7; })), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(started.load(), n);
    release.set_value();
    for (auto& g : guests) EXPECT_EQ(g.get(), 1);
    EXPECT_EQ(started.load(), n + 2);
}

// Starts a job that `pool` holds, from the executor `from` picks on a fresh runtime, and destroys
// the runtime while the job runs: the destruction must wait until the job is let go, 50 ms later.
void expect_destruction_waits(asio::any_io_executor (*from)(Runtime&), asio::thread_pool* pool) {
    auto rt = std::make_unique<Runtime>(1);
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    asio::co_spawn(from(*rt), held_job(pool, &started, gate), asio::detached);
    wait_until(started, 1);
    ASSERT_EQ(started.load(), 1);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released = true;
        release.set_value();
    });
    rt.reset();
    EXPECT_TRUE(released.load()) << "the runtime went while its job still ran";
    releaser.join();
}

// The job's completion goes back to the runtime's context, so the context must outlive it.
TEST(Offload, DestroyingTheRuntimeWaitsForTheJobsStillRunning) {
    for (asio::thread_pool* pool : {&blocking_pool(), &guest_pool()})
        expect_destruction_waits([](Runtime& rt) -> asio::any_io_executor { return rt.executor(); }, pool);
}

TEST(ServingLanes, ServeWhileEveryRuntimeThreadIsBusyAndSpreadConnections) {
    Runtime rt(1);
    std::promise<void> release;
    const std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> held{0};
    asio::post(rt.context(), [&held, gate] {
        ++held;
        gate.wait();
    });
    wait_until(held, 1);
    ASSERT_EQ(held.load(), 1);
    const unsigned lanes = serving_lane_count();
    std::vector<asio::any_io_executor> executors;
    for (unsigned i = 0; i < lanes; ++i) executors.push_back(serving_lane(rt.context()));
    for (unsigned i = 0; i < lanes; ++i)
        for (unsigned j = i + 1; j < lanes; ++j) EXPECT_NE(executors[i], executors[j]) << i << " and " << j;
    EXPECT_EQ(serving_lane(rt.context()), executors[0]) << "the lanes are taken in turn";
    std::atomic<int> ran{0};
    for (auto& ex : executors) asio::post(ex, [&ran] { ++ran; });
    wait_until(ran, static_cast<int>(lanes));
    EXPECT_EQ(ran.load(), static_cast<int>(lanes));
    release.set_value();
}

TEST(ServingLanes, DestroyingTheRuntimeWaitsForTheJobsOfItsLanes) {
    expect_destruction_waits([](Runtime& rt) { return serving_lane(rt.context()); }, &blocking_pool());
}

}  // namespace
}  // namespace halvenor::platform
