// A real window for the swap chain: a parent with a child of the given client size, as the
// preview surface sits in the main window.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

namespace velmo::windows::test {

inline constexpr wchar_t kParentClass[] = L"VelmoRendererTestParent";

class TestWindow {
public:
    TestWindow(int width, int height) {
        static const bool registered = [] {
            WNDCLASSEXW c{};
            c.cbSize = sizeof c;
            c.lpfnWndProc = DefWindowProcW;
            c.hInstance = GetModuleHandleW(nullptr);
            c.lpszClassName = kParentClass;
            return RegisterClassExW(&c) != 0;
        }();
        EXPECT_TRUE(registered);
        parent_ = CreateWindowExW(0, kParentClass, L"renderer test", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0,
                                  0, 800, 600, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        child_ = CreateWindowExW(0, L"STATIC", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, width, height, parent_,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    ~TestWindow() {
        if (parent_ != nullptr) DestroyWindow(parent_);
    }
    HWND parent() const { return parent_; }
    HWND child() const { return child_; }
    void size(int width, int height) {
        SetWindowPos(child_, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOMOVE);
    }

private:
    HWND parent_ = nullptr;
    HWND child_ = nullptr;
};

}  // namespace velmo::windows::test
