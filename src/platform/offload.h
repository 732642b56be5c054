#pragma once
// Runs blocking work on a pool (the blocking pool unless named) and resumes the awaiting coroutine
// on its own executor. The work returns its errors as values; it must not throw.
//
// On a thread marked by BlockingAllowed (one that serves a single caller at a time, such as the
// standard-input loop, where nothing else waits for it) the work runs in place: no hand-off to
// a pool and back.
//
// offload is a plain function, not a coroutine: the work is handed to async_initiate as an
// argument, so asio owns the only copy. (g++ 12 destroys lambda captures of a coroutine's own
// parameters twice.)
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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

template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> offload_to(boost::asio::thread_pool& pool, F work) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [&pool](auto handler, F job) {
            if (blocking_allowed_here()) {
                // Completed through the coroutine's own executor, which runs on this very thread.
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [handler = std::move(handler), value = job()]() mutable {
                    std::move(handler)(std::move(value));
                });
                return;
            }
            asio::post(pool, [job = std::move(job), handler = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(handler);
                asio::dispatch(ex, [handler = std::move(handler), value = job()]() mutable {
                    std::move(handler)(std::move(value));
                });
            });
        },
        asio::use_awaitable, std::move(work));
}

template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> offload(F work) {
    return offload_to(blocking_pool(), std::move(work));
}

}  // namespace halvenor::platform
