#include "app/main_window.h"

#include "app/preview_layout.h"
#include "app/test_hooks.h"

#include <windowsx.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velmo::windows {

namespace {

// Null until WM_NCCREATE has stored the pointer, because a window's user data starts at zero. Both
// procedures hand such early messages, WM_GETMINMAXINFO for one, to the default.
AppState* state_of(HWND window) {
    return reinterpret_cast<AppState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Only the address is kept, so the state has to outlive both windows.
AppState* store_state(HWND window, LPARAM lparam) {
    auto* state = static_cast<AppState*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    return state;
}

// The window's DPI, as the verification kit reports it (its own console is not DPI-aware).
void log_window_dpi(AppState& state, const char* when) {
    if (state.log) state.log->write("info", "window_dpi", {{"dpi", std::to_string(state.dpi)}, {"when", when}});
}

// The work area of the monitor the window is on (the whole screen when it cannot be read).
app::PixelRect work_area_of(HWND window) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) {
        return app::PixelRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    }
    return app::PixelRect{info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

LRESULT CALLBACK main_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        if (AppState* state = store_state(window, lparam)) state->main_window = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    AppState* state = state_of(window);
    if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
        case WM_SIZE:
            if (state->preview_window != nullptr) layout_preview(*state, LOWORD(lparam), HIWORD(lparam));
            return 0;
        case WM_DPICHANGED: {
            // Moved to a monitor of another scale: Windows suggests the rectangle at the new DPI.
            state->dpi = HIWORD(wparam) != 0 ? HIWORD(wparam) : 96;
            log_window_dpi(*state, "dpi_changed");
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            if (suggested != nullptr) {
                SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            }
            RECT client{};
            GetClientRect(window, &client);
            if (state->preview_window != nullptr) layout_preview(*state, client.right, client.bottom);
            return 0;
        }
        case WM_GETMINMAXINFO: {
            const app::WindowPlacement least = app::minimum_window_size(work_area_of(window), state->dpi);
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            limits->ptMinTrackSize = POINT{least.width, least.height};
            return 0;
        }
        case WM_ERASEBKGND:
            if (state->background_brush) {
                RECT client{};
                GetClientRect(window, &client);
                FillRect(reinterpret_cast<HDC>(wparam), &client, state->background_brush.get());
            }
            return 1;  // never left to the default
        case WM_TIMER:
            if (wparam == kStatusTimerId) publish_status(*state);
            return 0;
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            KillTimer(window, kStatusTimerId);
            // While the message loop still runs. The camera stops after the session, which no
            // longer publishes to it; the WebView2 host goes while its messages can still flow.
            if (state->session) state->session->stop();
            if (state->camera) state->camera->stop_and_wait();
            state->ui.reset();
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// Without a renderer the zoom counts as 1, below the drag threshold of 1.001, so no drag can
// start.
float preview_zoom(const AppState& state) {
    return state.renderer ? state.renderer->settings().digital_zoom : 1.0f;
}

// Empty without a renderer: drag_starts finds no point inside it and pan_for_point returns
// nothing.
app::PixelRect picture_rect(const AppState& state) {
    if (!state.renderer) return {};
    const RECT r = state.renderer->destination_rect();
    return app::PixelRect{static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right),
                          static_cast<int>(r.bottom)};
}

// The point under the mouse becomes the pan centre. The pan reaches the renderer and the page
// through the UI's set_pan; without the UI there is nobody to hand it to.
bool update_pan(AppState& state, int x, int y) {
    // Tested on every call, not just at the press, because the zoom may fall back to 1 in the
    // middle of a drag.
    if (!state.renderer || !app::drag_pans(preview_zoom(state))) return false;
    const std::optional<app::Pan> pan = app::pan_for_point(x, y, picture_rect(state));
    if (!pan || !state.ui) return false;
    // Through the UI, which tells the page too.
    state.ui->set_pan(pan->x, pan->y);
    return true;
}

LRESULT CALLBACK preview_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        store_state(window, lparam);
        return DefWindowProcW(window, message, wparam, lparam);
    }
    AppState* state = state_of(window);
    if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    // Read as signed values: with the mouse captured, a point left of or above the window is
    // negative. WM_SETCURSOR carries a hit-test code here instead and uses neither.
    const int x = GET_X_LPARAM(lparam);
    const int y = GET_Y_LPARAM(lparam);
    switch (message) {
        case WM_SETCURSOR: {
            const app::PreviewCursor cursor = app::preview_cursor(preview_zoom(*state), state->dragging);
            // Leaving the switch lets the default procedure set the class's arrow. TRUE below
            // stops it from replacing the cursor just chosen.
            if (LOWORD(lparam) != HTCLIENT || cursor == app::PreviewCursor::arrow) break;
            SetCursor(LoadCursorW(nullptr, cursor == app::PreviewCursor::size_all ? IDC_SIZEALL : IDC_HAND));
            return TRUE;
        }
        case WM_LBUTTONDOWN:
            if (!app::drag_starts(preview_zoom(*state), x, y, picture_rect(*state))) break;
            state->dragging = true;
            // Capture keeps the moves and the release coming when the mouse leaves the window;
            // pan_for_point clamps such points to the edge.
            SetCapture(window);
            update_pan(*state, x, y);
            // Windows sends no WM_SETCURSOR while the mouse is captured, so the cursor has to be
            // changed here.
            SetCursor(LoadCursorW(nullptr, IDC_SIZEALL));
            return 0;
        case WM_MOUSEMOVE:
            if (!state->dragging || (wparam & MK_LBUTTON) == 0) break;
            update_pan(*state, x, y);
            return 0;
        case WM_LBUTTONUP:
            if (!state->dragging) break;
            update_pan(*state, x, y);
            // Cleared before the release, which sends WM_CAPTURECHANGED to this same window before
            // it returns.
            state->dragging = false;
            if (GetCapture() == window) ReleaseCapture();
            return 0;
        case WM_CAPTURECHANGED:
            state->dragging = false;  // Alt+Tab and the like end the drag
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

// Both brushes must already be in the state, since the classes take their handles. The preview
// procedure does not handle WM_ERASEBKGND, so the default paints it with the class's black brush.
bool register_window_classes(HINSTANCE instance, AppState& state) {
    WNDCLASSEXW preview{};
    preview.cbSize = sizeof preview;
    preview.lpfnWndProc = preview_window_procedure;
    preview.hInstance = instance;
    preview.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    preview.hbrBackground = state.preview_brush.get();
    preview.lpszClassName = kPreviewWindowClass;
    if (RegisterClassExW(&preview) == 0) return false;

    WNDCLASSEXW main{};
    main.cbSize = sizeof main;
    main.style = CS_HREDRAW | CS_VREDRAW;
    main.lpfnWndProc = main_window_procedure;
    main.hInstance = instance;
    main.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
    main.hIconSm =
        static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(101), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    main.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    main.hbrBackground = state.background_brush.get();
    main.lpszClassName = kMainWindowClass;
    return RegisterClassExW(&main) != 0;
}

HWND create_main_window(HINSTANCE instance, AppState& state) {
    HWND main = CreateWindowExW(0, kMainWindowClass, kMainWindowTitle, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                CW_USEDEFAULT, CW_USEDEFAULT, app::kWindowWidth96, app::kWindowHeight96,
                                nullptr, nullptr, instance, &state);
    if (main == nullptr) return nullptr;
    // At the scale of the monitor it opened on, and never larger than that monitor's work area.
    const UINT dpi = GetDpiForWindow(main);
    state.dpi = dpi != 0 ? dpi : 96;
    log_window_dpi(state, "created");
    const app::WindowPlacement placement = app::initial_window_placement(work_area_of(main), state.dpi);
    SetWindowPos(main, nullptr, placement.x, placement.y, placement.width, placement.height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    const wchar_t* preview_class = preview_window_class(kPreviewWindowClass);
    state.preview_window = CreateWindowExW(0, preview_class, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS,
                                           0, 0, 1, 1, main, nullptr, instance, &state);
    return main;
}

// Needs an existing preview window. It runs on each size or DPI change and once at start-up, after
// the UI is created, so that the page's own rectangle is used.
void layout_preview(AppState& state, int client_width, int client_height) {
    // The UI decides the rectangle its page leaves free; without it, the page's default one.
    app::PixelRect rect = app::default_preview_rect(client_width, client_height, state.dpi);
    if (state.ui) {
        state.ui->set_bounds(client_width, client_height);
        const ui::Rect r = state.ui->preview_rect(client_width, client_height, state.dpi);
        rect = app::PixelRect{r.left, r.top, r.right, r.bottom};
    }
    const app::PreviewPlacement placement = app::place_preview(rect);
    // On top of its siblings: the WebView2 control's window, created later, would hide the video.
    SetWindowPos(state.preview_window, HWND_TOP, placement.x, placement.y, placement.width, placement.height,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
    if (placement.rounded) {
        // GDI leaves the right and bottom edges out of the region, hence the extra pixel: a width
        // of 640 passes 641, and the last column stays visible.
        UniqueRegion region(CreateRoundRectRgn(0, 0, placement.width + 1, placement.height + 1,
                                               app::kPreviewCornerDiameter, app::kPreviewCornerDiameter));
        // On success the system owns the region; otherwise it is deleted here.
        if (region && SetWindowRgn(state.preview_window, region.get(), TRUE) != 0) region.release();
    } else {
        // Takes away the region of an earlier layout when the preview has shrunk to nothing.
        SetWindowRgn(state.preview_window, nullptr, TRUE);
    }
    if (state.renderer) {
        std::string error;
        // The renderer follows the window's size, zero included. A failure is only logged, and the
        // window keeps its new place.
        if (!state.renderer->resize(static_cast<std::uint32_t>(placement.width),
                                    static_cast<std::uint32_t>(placement.height), error)) {
            state.log->write("error", "preview_resize_failed", {{"error", error}});
        }
    }
}

// Rates come from the difference between two calls: the counters read now against those kept in
// the state from the last call. The first call measures from the time stored at start-up, with
// both counts at zero.
void publish_status(AppState& state) {
    // Returns before the stored counts change, so the next full call covers the whole time since
    // the last one.
    if (!state.session || !state.ui) return;
    const session::SessionStatus session = state.session->status();
    const ui::TickCounts now{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count(),
                             session.counters.presented_frames, session.core.bytes_received};
    const ui::TickCounts last{state.last_status_tick_ns, state.last_status_presented,
                              state.last_status_bytes};
    const ui::StatusRates rates = ui::status_rates(last, now);
    // Stored only after the rates are worked out; earlier, both readings would be equal and the
    // differences zero.
    state.last_status_tick_ns = now.time_ns;
    state.last_status_bytes = now.core_bytes;
    state.last_status_presented = now.presented_frames;
    state.ui->update_status(ui::ui_status_from(session, rates));
}

}  // namespace velmo::windows
