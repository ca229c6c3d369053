// The normal mode's state, created on the entry point's stack and reached by both windows
// through their user data.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

#include <memory>

#include "app/receiver_options.h"
#include "diagnostics/structured_log.h"
#include "diagnostics/unique_gdi.h"
#include "render/preview_renderer.h"
#include "session/receiver_session.h"
#include "ui/webview_ui.h"
#include "vcam/virtual_camera_controller.h"

namespace velmo::windows {

struct AppState {
    std::optional<StructuredLog> log;  // constructed after COM and Media Foundation
    app::ReceiverOptions options;
    HWND main_window = nullptr;
    HWND preview_window = nullptr;
    // The main window's DPI: its monitor's at creation, then each WM_DPICHANGED's. The layout's
    // 96-DPI figures are scaled by it.
    unsigned dpi = 96;
    // Members are destroyed in reverse: the UI, the session (its destructor stops it and cleans
    // up Winsock), the virtual camera it published to, then the renderer whose device both used,
    // then the log.
    std::unique_ptr<PreviewRenderer> renderer;
    std::unique_ptr<VirtualCameraController> camera;
    std::unique_ptr<ReceiverSession> session;
    // Dropped first (and already when the main window is destroyed, while the loop still runs).
    std::shared_ptr<WebViewUi> ui;
    UniqueBrush background_brush;  // RGB(25, 26, 24)
    UniqueBrush preview_brush;     // black
    bool dragging = false;         // the left button drags the zoomed picture
    // Status-rate bookkeeping of the status timer.
    std::int64_t last_status_tick_ns = 0;
    std::uint64_t last_status_bytes = 0;
    std::uint64_t last_status_presented = 0;
};

}  // namespace velmo::windows
