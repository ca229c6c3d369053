#include "app/preview_layout.h"

#include <algorithm>

#include "ui/ui_protocol.h"

namespace velmo::app {

int scaled_to_dpi(int length, unsigned dpi) {
    return ui::at_dpi(length, dpi);  // the page's rule, so that both sides round alike
}

WindowPlacement initial_window_placement(const PixelRect& work_area, unsigned dpi) {
    const int work_width = std::max(work_area.right - work_area.left, 1);
    const int work_height = std::max(work_area.bottom - work_area.top, 1);
    WindowPlacement placement;
    placement.width = std::min(scaled_to_dpi(kWindowWidth96, dpi), work_width);
    placement.height = std::min(scaled_to_dpi(kWindowHeight96, dpi), work_height);
    placement.x = work_area.left + (work_width - placement.width) / 2;
    placement.y = work_area.top + (work_height - placement.height) / 2;
    return placement;
}

WindowPlacement minimum_window_size(const PixelRect& work_area, unsigned dpi) {
    WindowPlacement size;
    size.width = std::min(scaled_to_dpi(kMinWindowWidth96, dpi), std::max(work_area.right - work_area.left, 1));
    size.height = std::min(scaled_to_dpi(kMinWindowHeight96, dpi), std::max(work_area.bottom - work_area.top, 1));
    return size;
}

PixelRect default_preview_rect(int client_width, int client_height, unsigned dpi) {
    const int side = scaled_to_dpi(18, dpi), top = scaled_to_dpi(84, dpi), bottom = scaled_to_dpi(114, dpi);
    // A 1280 x 820 client at 96 DPI gives 18, 84, 1262, 706. At a width of 20 the right edge stays
    // at 18, so the rectangle is empty.
    return PixelRect{side, top, std::max(client_width - side, side), std::max(client_height - bottom, top)};
}

PreviewPlacement place_preview(const PixelRect& rect) {
    PreviewPlacement placement;
    placement.x = rect.left;
    placement.y = rect.top;
    placement.width = std::max(rect.right - rect.left, 0);
    placement.height = std::max(rect.bottom - rect.top, 0);
    placement.rounded = placement.width >= 1 && placement.height >= 1;
    return placement;
}

std::optional<Pan> pan_for_point(int x, int y, const PixelRect& video) {
    const float width = static_cast<float>(video.right - video.left);
    const float height = static_cast<float>(video.bottom - video.top);
    if (width < 1.0f || height < 1.0f) return std::nullopt;
    Pan pan;
    // With a picture from 100 to 500, x = 200 gives -0.5, and x = 600 gives 1.5, clamped to 1.
    pan.x = std::clamp(2.0f * static_cast<float>(x - video.left) / width - 1.0f, -1.0f, 1.0f);
    pan.y = std::clamp(2.0f * static_cast<float>(y - video.top) / height - 1.0f, -1.0f, 1.0f);
    return pan;
}

}  // namespace velmo::app
