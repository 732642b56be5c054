#pragma once
// A broadcast channel of events with room for 1024. Sending never waits: each send takes the next
// slot of a ring and overwrites what it held. Each receiver sees every event sent after it
// subscribed, in sending order; one that falls more than 1024 behind is told how many it missed
// and goes on with the oldest event still held. A send with no receiver drops the event.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "core/records.h"
#include "platform/notify.h"

namespace halvenor::memory {

inline constexpr std::size_t kEventBusCapacity = 1024;

struct Lagged {
    std::uint64_t missed = 0;
};
struct Empty {};
using Received = std::variant<Event, Lagged, Empty>;

class EventBus;

class Receiver {
  public:
    // The next event, a lag report, or Empty when nothing new has been sent.
    Received try_recv();
    // Waits for the next event or lag report.
    boost::asio::awaitable<std::variant<Event, Lagged>> recv();

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver();

  private:
    friend class EventBus;
    struct Shared;
    Receiver(std::shared_ptr<Shared> shared, std::uint64_t next) : shared_(std::move(shared)), next_(next) {}

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;  // sequence number of the next event to read
};

class EventBus {
  public:
    EventBus();
    void send(Event event);
    Receiver subscribe();
    std::size_t receiver_count() const;

  private:
    std::shared_ptr<Receiver::Shared> shared_;
};

}  // namespace halvenor::memory
