// Answers the message boxes that a real (not test-build) program shows, for tests that run the
// shipped program or an installer: a thread finds each top-level dialog with the caption, keeps
// its text and presses its default button (OK). Under Wine nobody else would, and the program
// would wait for ever.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/error_text.h"

namespace velmo::windows::test {

class MessageBoxCloser {
public:
    explicit MessageBoxCloser(std::wstring caption) : caption_(std::move(caption)) {
        thread_ = std::thread([this] { watch(); });
    }
    MessageBoxCloser(const MessageBoxCloser&) = delete;
    MessageBoxCloser& operator=(const MessageBoxCloser&) = delete;
    ~MessageBoxCloser() {
        stop_ = true;
        thread_.join();
    }

    // The texts of the boxes answered so far, in order (UTF-8).
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    void watch() {
        while (!stop_) {
            if (HWND box = FindWindowW(L"#32770", caption_.c_str())) {
                // The box's text is its static control's (id 0xFFFF in a MessageBox).
                wchar_t text[4096] = {};
                GetDlgItemTextW(box, 0xFFFF, text, 4096);
                {
                    std::lock_guard lock(mutex_);
                    texts_.push_back(utf8_from_wide(text));
                }
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
                // Until it has gone, so that one box counts once.
                for (int i = 0; i < 200 && IsWindow(box); ++i) Sleep(50);
            }
            Sleep(50);
        }
    }

    const std::wstring caption_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::thread thread_;
};

}  // namespace velmo::windows::test
