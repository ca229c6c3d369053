// Reads OutputDebugString lines of one process through the DBWIN protocol while it lives. It
// re-arms at once after every line: a slow reader would stall every writer in the session.
// Only one reader may run at a time (tests that use it share a CTest resource lock).
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/unique_handle.h"

namespace velmo::windows::test {

class DebugOutputReader {
public:
    explicit DebugOutputReader(DWORD pid = GetCurrentProcessId()) : pid_(pid) {
        buffer_ready_.reset(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY"));
        data_ready_.reset(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY"));
        mapping_.reset(
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER"));
        if (mapping_)
            view_ = static_cast<const char*>(MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 4096));
        if (buffer_ready_ && data_ready_ && view_ != nullptr) thread_ = std::thread([this] { run(); });
    }
    ~DebugOutputReader() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (view_ != nullptr) UnmapViewOfFile(view_);
    }
    DebugOutputReader(const DebugOutputReader&) = delete;
    DebugOutputReader& operator=(const DebugOutputReader&) = delete;

    bool ready() const { return thread_.joinable(); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines containing the text so far.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) ++n;
        return n;
    }
    // Waits (generously: the writer may be slow under load) until at least `lines` lines
    // contain the text.
    bool wait_for(const std::string& text, std::size_t lines = 1,
                  std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (count(text) >= lines) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    void run() {
        SetEvent(buffer_ready_.get());
        while (!stop_) {
            if (WaitForSingleObject(data_ready_.get(), 50) != WAIT_OBJECT_0) continue;
            DWORD pid = 0;
            std::memcpy(&pid, view_, sizeof pid);
            std::string text(view_ + sizeof pid, strnlen(view_ + sizeof pid, 4096 - sizeof pid));
            SetEvent(buffer_ready_.get());  // re-arm before anything else
            if (pid != pid_) continue;
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(text));
        }
    }

    const DWORD pid_;
    UniqueHandle buffer_ready_, data_ready_, mapping_;
    const char* view_ = nullptr;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace velmo::windows::test
