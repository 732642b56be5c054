/*
 * Alternates an attempt to reap the child with an asynchronous pause until its status is
 * collected; the reap, not the wake-up, decides that the child has ended.
 */
#include "platform/child_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/process.h"

namespace halvenor::platform {

namespace asio = boost::asio;

// The descriptor is borrowed across suspensions, so it must outlive this coroutine.
asio::awaitable<std::expected<int, int>> wait_exit(pid_t pid, asio::posix::stream_descriptor* pidfd) {
    constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (;;) {
        auto r = try_reap(pid);
        if (!r) co_return std::unexpected(r.error());
        if (*r) co_return **r;
        if (pidfd && pidfd->is_open()) {
            auto [ec] = co_await pidfd->async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable);
            // Clears only the local pointer: later rounds poll instead of failing.
            if (ec) pidfd = nullptr;
        } else {
            poll.expires_after(std::chrono::milliseconds(2));
            co_await poll.async_wait(tuple_awaitable);
        }
    }
}

}  // namespace halvenor::platform
