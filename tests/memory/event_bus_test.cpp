/*
 * Checks what receivers get from the bus: events sent after they subscribed, in order, a Lagged
 * count when they fall too far behind, or Empty. Events carry a number as payload, so a test can
 * tell which one arrived.
 */
#include "memory/event_bus.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime.h"

namespace halvenor::memory {
namespace {

Event numbered(int i) { return Event{"t", Json(i), 0, std::nullopt}; }

// Lagged and Empty both give -1, which no test sends as a number.
int payload_of(Received r) {
    auto* e = std::get_if<Event>(&r);
    return e ? e->payload.get<int>() : -1;
}

TEST(EventBus, LateSubscriberSeesOnlyLaterEvents) {
    EventBus bus;
    bus.send(numbered(1));  // nobody subscribed: dropped
    auto early = bus.subscribe();
    bus.send(numbered(2));
    auto late = bus.subscribe();
    bus.send(numbered(3));
    EXPECT_EQ(payload_of(early.try_recv()), 2);
    EXPECT_EQ(payload_of(early.try_recv()), 3);
    EXPECT_TRUE(std::holds_alternative<Empty>(early.try_recv()));
    EXPECT_EQ(payload_of(late.try_recv()), 3);
    EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv()));
}

TEST(EventBus, LaggingReceiverIsToldHowManyItMissed) {
    // The bus holds 1024 events for a receiver. Of 3000 sent, 1976 are missed, and as numbering
    // starts at 0 the oldest one left is number 1976.
    const std::pair<int, std::uint64_t> cases[] = {{1024, 0}, {1025, 1}, {3000, 3000 - 1024}};
    for (auto [sent, missed] : cases) {
        EventBus bus;
        auto rx = bus.subscribe();
        for (int i = 0; i < sent; ++i) bus.send(numbered(i));
        auto first = rx.try_recv();
        if (missed == 0) {
            EXPECT_EQ(payload_of(first), 0);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Lagged>(first)) << sent;
        EXPECT_EQ(std::get<Lagged>(first).missed, missed);
        EXPECT_EQ(payload_of(rx.try_recv()), static_cast<int>(missed));  // the oldest still held
    }
}

TEST(EventBus, ReceiversAreCountedAndRecvWaits) {
    EventBus bus;
    EXPECT_EQ(bus.receiver_count(), 0u);
    platform::Runtime rt(2);
    {
        auto rx = bus.subscribe();
        EXPECT_EQ(bus.receiver_count(), 1u);
        std::thread sender([&] {
            // The pause gives recv time to start waiting before the event is sent.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            bus.send(numbered(7));
        });
        auto got = rt.block_on(rx.recv());
        sender.join();
        ASSERT_TRUE(std::holds_alternative<Event>(got));
        EXPECT_EQ(std::get<Event>(got).payload, 7);
    }
    // The receiver went out of scope with the block above, which took it off the count.
    EXPECT_EQ(bus.receiver_count(), 0u);
}

}  // namespace
}  // namespace halvenor::memory
