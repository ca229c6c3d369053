// The four places where the test build may change what the program does under Wine: its
// renderer platform (the fake video device and swap chain), its message boxes (recorded to a
// file instead of waiting for a click), its preview child (lost, to reach that failure) and a
// crash on request once the window is up (to show what a crash leaves behind).
// The shipped program links app/test_hooks.cpp, which changes nothing; the test build links
// tests/app/test_build_hooks.cpp.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "render/preview_renderer.h"

namespace velmo::windows {

// Null: the real D3D11 device and swap chain.
std::unique_ptr<RendererPlatform> renderer_platform();
// True when the box was recorded and must not be shown.
bool record_message_box(std::string_view text, std::string_view caption, UINT icon);
// The class to create the preview child with.
const wchar_t* preview_window_class(const wchar_t* registered);
// Called once the main window is shown; the test build may crash here.
void after_window_shown();

}  // namespace velmo::windows
