// The main window, the preview surface child and their window procedures.
#pragma once

#include <windows.h>

#include "app/app_state.h"

namespace velmo::windows {

inline constexpr wchar_t kMainWindowClass[] = L"VelmoReceiverWindow";
inline constexpr wchar_t kPreviewWindowClass[] = L"VelmoPreviewSurface";
inline constexpr wchar_t kMainWindowTitle[] = L"Velmo \u2014 iPhone Preview";
inline constexpr UINT_PTR kStatusTimerId = 1;
inline constexpr UINT kStatusTimerMs = 500;

// Registers the preview class, then the main class; false when either fails.
bool register_window_classes(HINSTANCE instance, AppState& state);

// Creates the main window (1280 x 820, default position) and its preview child. Returns the
// main window or null; the preview handle lands in state.preview_window.
HWND create_main_window(HINSTANCE instance, AppState& state);

// Places the preview for a client size and gives it its rounded corners.
void layout_preview(AppState& state, int client_width, int client_height);

// The status record for the UI; called by the timer and once after the window is shown.
void publish_status(AppState& state);

}  // namespace velmo::windows
