#pragma once
// Runs blocking work on the blocking pool and resumes the awaiting coroutine on its own executor.
// The work returns its errors as values; it must not throw.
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

template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> offload(F work) {
    namespace asio = boost::asio;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [](auto handler, F job) {
            asio::post(blocking_pool(), [job = std::move(job), handler = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(handler);
                asio::dispatch(ex, [handler = std::move(handler), value = job()]() mutable {
                    std::move(handler)(std::move(value));
                });
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace halvenor::platform
