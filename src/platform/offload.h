#pragma once
// Runs blocking work on a pool (the blocking pool unless named) and resumes the awaiting coroutine
// on its own executor. The work returns its errors as values; it must not throw.
//
// On a thread marked by BlockingAllowed (one that serves a single caller at a time, such as the
// standard-input loop, where nothing else waits for it) the work runs in place: no hand-off to
// a pool and back.
//
// Each job handed to a pool is counted on the awaiting coroutine's execution context until its
// completion has been handed back, so that Runtime::stop can wait for the jobs still running
// before the context goes: the completion, and the work it holds, must never reach a destroyed one.
//
// offload is a plain function, not a coroutine: the work is handed to async_initiate as an
// argument, so asio owns the only copy. (g++ 12 destroys lambda captures of a coroutine's own
// parameters twice.)
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <type_traits>

#include "platform/runtime.h"

namespace halvenor::platform {

// Marks the calling thread, for the object's lifetime, as one where blocking work may run.
class BlockingAllowed {
  public:
    BlockingAllowed();
    ~BlockingAllowed();
    BlockingAllowed(const BlockingAllowed&) = delete;
    BlockingAllowed& operator=(const BlockingAllowed&) = delete;

  private:
    bool previous_;
};
bool blocking_allowed_here();

// The jobs handed to a pool whose completion has not yet been handed back to this context.
class OffloadsInFlight : public boost::asio::execution_context::service {
  public:
    using key_type = OffloadsInFlight;
    static inline boost::asio::execution_context::id id;

    explicit OffloadsInFlight(boost::asio::execution_context& context) : service(context) {}
    void begin();
    void end();
    // Returns once no job is in flight.
    void wait_idle();

  private:
    void shutdown() override {}

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

namespace detail {

// pool() names the pool only when the work is handed off, so a thread that runs its work in place
// never makes one (a pool starts its threads when it is made).
template <class F, class R, class Pool>
boost::asio::awaitable<R> offload_with(Pool pool, F work) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [pool](auto handler, F job) {
            if (blocking_allowed_here()) {
                // Completed through the coroutine's own executor, which runs on this very thread.
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [handler = std::move(handler), value = job()]() mutable {
                    std::move(handler)(std::move(value));
                });
                return;
            }
            auto& in_flight = asio::use_service<OffloadsInFlight>(
                asio::query(asio::get_associated_executor(handler), asio::execution::context));
            in_flight.begin();
            asio::post(pool(), [job = std::move(job), handler = std::move(handler), &in_flight]() mutable {
                {
                    // Everything that refers to the context is gone by the end of this scope.
                    F local_job = std::move(job);
                    auto local_handler = std::move(handler);
                    auto ex = asio::get_associated_executor(local_handler);
                    asio::dispatch(ex, [h = std::move(local_handler), value = local_job()]() mutable {
                        std::move(h)(std::move(value));
                    });
                }
                in_flight.end();
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace detail

template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> offload_to(boost::asio::thread_pool& pool, F work) {
    return detail::offload_with<F, R>([p = &pool]() -> boost::asio::thread_pool& { return *p; }, std::move(work));
}

// The same with the pool named by a function, called only if the work is handed off.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> offload_to(boost::asio::thread_pool& (*pool)(), F work) {
    return detail::offload_with<F, R>(pool, std::move(work));
}

template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> offload(F work) {
    return offload_to(&blocking_pool, std::move(work));
}

}  // namespace halvenor::platform
