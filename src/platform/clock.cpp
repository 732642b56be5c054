/*
 * Turns clock readings into millisecond counts and back, with MonoInstant::max() as the mark that
 * deadline_after produces and ms_until recognises for no deadline.
 */
#include "platform/clock.h"

namespace halvenor::platform {

std::uint64_t now_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

MonoInstant deadline_after(MonoInstant from, std::uint64_t ms) {
    using std::chrono::milliseconds;
    if (from >= MonoInstant::max()) return MonoInstant::max();
    const auto room = std::chrono::duration_cast<milliseconds>(MonoInstant::max() - from).count();
    // Checked before adding, so the sum cannot overflow: with 100 ms of room, 99 is added and 100
    // gives max().
    if (room <= 0 || ms >= static_cast<std::uint64_t>(room)) return MonoInstant::max();
    return from + milliseconds(static_cast<milliseconds::rep>(ms));
}

std::uint64_t ms_until(MonoInstant deadline) {
    if (deadline == MonoInstant::max()) return UINT64_MAX;
    const auto now = mono_now();
    if (deadline <= now) return 0;
    // Rounds down: 0.9 ms left gives 0 before the deadline has passed.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace halvenor::platform
