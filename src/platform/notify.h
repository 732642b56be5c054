#pragma once
// A notify-all signal for coroutines. raise() wakes every waiter present at that moment and stores
// no permit for later ones; a waiter that took its ticket before a raise is never missed, because
// wait(ticket) returns at once when any raise has happened since the ticket was taken.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace halvenor::platform {

class Notify {
  public:
    Notify();
    ~Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // The number of raises so far.
    std::uint64_t ticket() const;
    void raise();
    boost::asio::awaitable<void> wait(std::uint64_t ticket);

  private:
    struct Waiter;
    mutable std::mutex mutex_;
    std::uint64_t raises_ = 0;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace halvenor::platform
