/*
 * Reads the steady clock for both functions, so their values share one unspecified epoch and never
 * step back; only differences mean anything, and fractions are cut off.
 */
#include <chrono>

#include "core/pc_clock.h"

namespace velmo::core {

std::uint64_t monotonic_us() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::int64_t steady_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace velmo::core
