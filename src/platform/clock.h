#pragma once
// Wall-clock milliseconds for records, monotonic instants for durations.
#include <chrono>
#include <cstdint>

namespace halvenor::platform {

// Milliseconds since the Unix epoch from the system clock; 0 before 1970.
std::uint64_t now_ms();

using MonoInstant = std::chrono::steady_clock::time_point;
inline MonoInstant mono_now() { return std::chrono::steady_clock::now(); }

// from + ms, saturating: a deadline beyond the clock's range is no deadline (MonoInstant::max()).
MonoInstant deadline_after(MonoInstant from, std::uint64_t ms);
// Milliseconds from now until the deadline: 0 once it has passed, UINT64_MAX for no deadline.
std::uint64_t ms_until(MonoInstant deadline);

inline std::uint64_t elapsed_ms(MonoInstant since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - since).count());
}
inline std::uint64_t elapsed_us(MonoInstant since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(mono_now() - since).count());
}

}  // namespace halvenor::platform
