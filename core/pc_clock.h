// The PC's two clocks, both on the same monotonic counter (the performance counter on
// Windows, the steady clock elsewhere).
#pragma once

#include <cstdint>

namespace velmo::core {

// Microseconds: the PC side of the clock exchange and the receive time of access units.
std::uint64_t monotonic_us();

// Nanoseconds: intervals measured on the PC alone (receipt, decode submission, presentation).
std::int64_t steady_clock_ns();

// Counter ticks to microseconds without overflow for any realistic uptime: whole seconds times
// 1000000 plus the remainder times 1000000 divided by the frequency. frequency must be non-zero.
constexpr std::uint64_t counter_to_microseconds(std::uint64_t counter, std::uint64_t frequency) {
    return (counter / frequency) * 1000000u + (counter % frequency) * 1000000u / frequency;
}

// The same conversion to nanoseconds.
constexpr std::int64_t counter_to_nanoseconds(std::uint64_t counter, std::uint64_t frequency) {
    return static_cast<std::int64_t>((counter / frequency) * 1000000000u +
                                     (counter % frequency) * 1000000000u / frequency);
}

}  // namespace velmo::core
