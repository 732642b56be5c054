#pragma once
// Runs blocking work on the blocking pool and resumes the awaiting coroutine on its own executor.
// The work returns its errors as values; it must not throw.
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
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [work = std::move(work)](auto handler) mutable {
            asio::post(blocking_pool(), [work = std::move(work), handler = std::move(handler)]() mutable {
                auto ex = asio::get_associated_executor(handler);
                asio::dispatch(ex, [handler = std::move(handler), value = work()]() mutable {
                    std::move(handler)(std::move(value));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace halvenor::platform
