/*
 * Keeps one ring, one lock and one count of sent events, shared by the bus and its receivers; a
 * receiver adds only the number of the event it reads next. send stores under the lock and raises
 * the notification after it, while recv alternates between try_recv and waiting. The shared state
 * is owned jointly, so a receiver may outlive the bus.
 */
#include "memory/event_bus.h"

namespace halvenor::memory {

struct Receiver::Shared {
    mutable std::mutex mutex;
    std::vector<Event> slots;  // grows to kEventBusCapacity as events come: most processes send none
    std::uint64_t sent = 0;  // sequence number of the next event to send
    std::size_t receivers = 0;
    platform::Notify arrived;
};

EventBus::EventBus() : shared_(std::make_shared<Receiver::Shared>()) {}

void EventBus::send(Event event) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) return;
        if (shared_->slots.size() < kEventBusCapacity)
            shared_->slots.push_back(std::move(event));  // sent == slots.size() until the ring is full
        else
            shared_->slots[shared_->sent % kEventBusCapacity] = std::move(event);
        ++shared_->sent;
    }
    shared_->arrived.raise();
}

Receiver EventBus::subscribe() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver(shared_, shared_->sent);
}

std::size_t EventBus::receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
}

Receiver::~Receiver() {
    if (!shared_) return;  // moved from
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
}

Received Receiver::try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (next_ == shared_->sent) return Empty{};
    // With sent at 1030 and next_ at 2, the oldest event held is 6: the report says 4 missed, and
    // reading goes on at 6.
    if (shared_->sent - next_ > kEventBusCapacity) {
        std::uint64_t oldest = shared_->sent - kEventBusCapacity;
        Lagged lag{oldest - next_};
        next_ = oldest;
        return lag;
    }
    return shared_->slots[next_++ % kEventBusCapacity];
}

boost::asio::awaitable<std::variant<Event, Lagged>> Receiver::recv() {
    for (;;) {
        // Taken before the ring is checked, so an event sent between the check and the wait still
        // ends the wait.
        auto ticket = shared_->arrived.ticket();
        Received r = try_recv();
        if (auto* e = std::get_if<Event>(&r)) co_return std::move(*e);
        if (auto* l = std::get_if<Lagged>(&r)) co_return *l;
        co_await shared_->arrived.wait(ticket);
    }
}

}  // namespace halvenor::memory
