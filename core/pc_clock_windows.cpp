#include <windows.h>

#include "core/pc_clock.h"

namespace velmo::core {

namespace {

// The frequency is fixed at boot, so it is read once.
std::uint64_t performance_frequency() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);  // cannot fail on Windows XP and later
        return value.QuadPart > 0 ? static_cast<std::uint64_t>(value.QuadPart) : 1u;
    }();
    return frequency;
}

std::uint64_t performance_counter() {
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return static_cast<std::uint64_t>(value.QuadPart);
}

}  // namespace

std::uint64_t monotonic_us() {
    return counter_to_microseconds(performance_counter(), performance_frequency());
}

std::int64_t steady_clock_ns() {
    return counter_to_nanoseconds(performance_counter(), performance_frequency());
}

}  // namespace velmo::core
