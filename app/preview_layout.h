// Where the preview surface goes and how a drag becomes a pan; platform-neutral arithmetic.
#pragma once

#include <optional>

namespace velmo::app {

struct PixelRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const PixelRect&) const = default;
};

// The rectangle the page leaves free when there is no UI to ask: 18 px sides, an 84 px top
// band and a 114 px bottom band at 96 DPI, scaled to the window's DPI, never inverted.
PixelRect default_preview_rect(int client_width, int client_height, unsigned dpi = 96);

// The window's first size, 1280 x 820 at 96 DPI, at the DPI of the monitor it opens on.
inline constexpr int kWindowWidth96 = 1280;
inline constexpr int kWindowHeight96 = 820;
int scaled_to_dpi(int length, unsigned dpi);

// The smallest window at which the page's expanded panel and a usable preview still fit, at 96
// DPI (the panel is 350 px wide).
inline constexpr int kMinWindowWidth96 = 800;
inline constexpr int kMinWindowHeight96 = 560;

struct WindowPlacement {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowPlacement&) const = default;
};
// The window's first place on a monitor whose work area is given: the size above at the DPI,
// never larger than the work area (a 1366 x 768 laptop must see "Start virtual camera" at the
// bottom), centred in it.
WindowPlacement initial_window_placement(const PixelRect& work_area, unsigned dpi);
// The smallest size the window may be dragged to, at the DPI, and never more than the work area.
WindowPlacement minimum_window_size(const PixelRect& work_area, unsigned dpi);

struct PreviewPlacement {
    int x = 0, y = 0, width = 0, height = 0;  // never negative
    bool rounded = false;                     // a rounded region only when both sides are at least 1
};
inline constexpr int kPreviewCornerDiameter = 22;

PreviewPlacement place_preview(const PixelRect& rect);

// Dragging pans only while the picture is zoomed in.
inline constexpr float kZoomDragThreshold = 1.001f;
inline bool drag_pans(float zoom) {
    return zoom > kZoomDragThreshold;
}

// The preview surface's cursor: the arrow unless the picture is zoomed, then a hand, and the
// four-way arrow while dragging.
enum class PreviewCursor { arrow, hand, size_all };
inline PreviewCursor preview_cursor(float zoom, bool dragging) {
    if (!drag_pans(zoom)) return PreviewCursor::arrow;
    return dragging ? PreviewCursor::size_all : PreviewCursor::hand;
}

// A press starts a drag only on the zoomed picture itself (where it was last drawn).
inline bool drag_starts(float zoom, int x, int y, const PixelRect& picture) {
    return drag_pans(zoom) && x >= picture.left && x < picture.right && y >= picture.top &&
           y < picture.bottom;
}

struct Pan {
    float x = 0, y = 0;
};
// The point under the mouse becomes the pan centre: the video rectangle's left/top edge is -1,
// its right/bottom edge +1, clamped. Nothing for a degenerate rectangle.
std::optional<Pan> pan_for_point(int x, int y, const PixelRect& video);

}  // namespace velmo::app
