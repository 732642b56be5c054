#pragma once
// Waiting for a spawned child to exit without blocking a runtime thread.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <expected>

namespace halvenor::platform {

// Waits on the child's pidfd when there is one (pidfd may be null or closed), else polls every
// 2 ms; returns the raw wait status, or the errno of a failed reap.
boost::asio::awaitable<std::expected<int, int>> wait_exit(pid_t pid, boost::asio::posix::stream_descriptor* pidfd);

}  // namespace halvenor::platform
