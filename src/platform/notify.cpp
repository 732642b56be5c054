#include "platform/notify.h"

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace halvenor::platform {

// A concurrent channel with room for one message: try_send from any thread is safe and a message
// sent before the receive starts is kept, so no wake-up is lost between registering and waiting.
struct Notify::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Notify::Notify() = default;
Notify::~Notify() = default;

std::uint64_t Notify::ticket() const {
    std::lock_guard lock(mutex_);
    return raises_;
}

void Notify::raise() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mutex_);
        ++raises_;
        woken.swap(waiters_);
    }
    for (auto& w : woken) w->channel.try_send(boost::system::error_code{});
}

asio::awaitable<void> Notify::wait(std::uint64_t ticket) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        if (raises_ != ticket) co_return;
        waiters_.push_back(waiter);
    }
    boost::system::error_code ec;
    co_await waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // Normally raise() has already removed us; after a cancelled wait we remove ourselves.
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
}

}  // namespace halvenor::platform
