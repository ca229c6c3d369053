// Ctrl+C and termination requests for the tools. A signal handler may only set a lock-free
// flag; a watcher thread turns that flag into the tool's own stop(), which takes locks.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace velmo::tools {

class StopOnSignal {
public:
    // Installs SIGINT and SIGTERM handlers; stop runs on the watcher thread, at most once.
    explicit StopOnSignal(std::function<void()> stop) : stop_(std::move(stop)) {
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        watcher_ = std::thread([this] {
            while (!done_) {
                if (signalled()) {
                    stop_();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;
    ~StopOnSignal() {
        done_ = true;
        watcher_.join();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }

private:
    static std::atomic<bool>& signalled() {
        static std::atomic<bool> flag{false};
        static_assert(std::atomic<bool>::is_always_lock_free);
        return flag;
    }
    static void on_signal(int) { signalled().store(true); }

    std::function<void()> stop_;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

}  // namespace velmo::tools
