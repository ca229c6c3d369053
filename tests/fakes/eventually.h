// Waits for an observable state with a bound generous enough for a loaded Wine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmo::windows::test {

inline bool eventually(const std::function<bool()>& done, int timeout_ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace velmo::windows::test
