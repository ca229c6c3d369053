/*
 * Computes the crop, placement, filter levels and sharpening constants for a preview from its
 * settings and sizes, and formats some of them as text. effective_transform merges the user's
 * rotation and flip with those of the frame; source_rect needs that result to turn a pan on screen
 * into a shift in the source. source_rect, filter_level and sharpen_constants deal with NaN and
 * out-of-range settings themselves, so they do not depend on clamp_settings having run. Nothing is
 * remembered here; note_transform updates a record that the caller owns.
 */
#include "render/preview_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace velmo::render {

namespace {

// NaN is tested first because std::clamp would hand it back unchanged; infinities end up at the
// nearer limit.
float clamp_or(float value, float low, float high, float fallback) {
    if (std::isnan(value)) return fallback;
    return std::clamp(value, low, high);
}

// Rounds down to an even number for negatives too: 7 gives 6 and -3 gives -4. The added 2 is
// needed because -3 % 2 is -1 in C++.
std::int32_t even_floor(std::int64_t value) {
    return static_cast<std::int32_t>(value - (value % 2 + 2) % 2);
}

// Clamps before the cast, since converting a double outside the int32 range is undefined. Both
// limits are exact in a double. The value must not be NaN.
std::int32_t saturate_int32(double value) {
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(value, low, high));
}

}  // namespace

PreviewSettings clamp_settings(PreviewSettings settings) {
    settings.digital_zoom = clamp_or(settings.digital_zoom, 1.0f, 4.0f, 1.0f);
    settings.pan_x = clamp_or(settings.pan_x, -1.0f, 1.0f, 0.0f);
    settings.pan_y = clamp_or(settings.pan_y, -1.0f, 1.0f, 0.0f);
    settings.brightness = clamp_or(settings.brightness, -1.0f, 1.0f, 0.0f);
    settings.contrast = clamp_or(settings.contrast, -1.0f, 1.0f, 0.0f);
    settings.saturation = clamp_or(settings.saturation, -1.0f, 1.0f, 0.0f);
    settings.sharpness = clamp_or(settings.sharpness, 0.0f, 1.0f, 0.0f);
    // Runs after the clamping, so a NaN zoom has already become 1.0 here.
    if (settings.digital_zoom <= kPanZoomThreshold) {
        settings.pan_x = 0.0f;
        settings.pan_y = 0.0f;
    }
    settings.rotation = rotation_setting(fixed_quarter_turns(settings.rotation));
    return settings;
}

EffectiveTransform effective_transform(const PreviewSettings& settings, std::uint8_t frame_rotation,
                                       bool frame_mirrored) {
    EffectiveTransform transform;
    // A fixed rotation replaces the frame's own instead of adding to it; otherwise the frame's is
    // reduced to 0 to 3, so 5 becomes 1.
    transform.rotation = fixed_quarter_turns(settings.rotation).value_or(frame_rotation % 4u);
    // Works as an exclusive or: a flip of an already mirrored frame cancels out.
    transform.mirror = settings.flip_horizontal != frame_mirrored;
    return transform;
}

SourceRect source_rect(std::uint32_t width, std::uint32_t height, const PreviewSettings& settings,
                       const EffectiveTransform& transform) {
    if (width == 0 || height == 0) return {};
    const double zoom =
        std::isnan(settings.digital_zoom) ? 1.0 : std::clamp(settings.digital_zoom, 1.0f, 4.0f);
    const auto crop = [zoom](std::uint32_t size) {
        // A size of 1080 at zoom 1.7 gives 635, then 634. Even sizes and offsets keep the crop on
        // whole 2x2 chroma blocks of formats such as NV12. The floor of 2 keeps tiny frames from
        // an empty crop.
        return std::max<std::int64_t>(even_floor(static_cast<std::int64_t>(std::floor(size / zoom))), 2);
    };
    const std::int64_t crop_w = crop(width);
    const std::int64_t crop_h = crop(height);
    // A width of 1 still gets a crop of 2, which would make the slack -1; std::clamp in place()
    // needs an upper limit of at least 0.
    const std::int64_t slack_x = std::max<std::int64_t>(static_cast<std::int64_t>(width) - crop_w, 0);
    const std::int64_t slack_y = std::max<std::int64_t>(static_cast<std::int64_t>(height) - crop_h, 0);

    double px = std::isnan(settings.pan_x) ? 0.0 : std::clamp(settings.pan_x, -1.0f, 1.0f);
    const double py = std::isnan(settings.pan_y) ? 0.0 : std::clamp(settings.pan_y, -1.0f, 1.0f);
    // Pan is given as seen on screen, so the mirror is undone first and the rotation after it; the
    // other order would reverse the wrong axis on quarter turns.
    if (transform.mirror) px = -px;
    double sx = px, sy = py;
    // With one quarter turn, a pan fully right (px 1, py 0) becomes sx 0 and sy -1: the crop moves
    // to the top of the source, the edge a clockwise turn brings to the right.
    switch (transform.rotation % 4) {
        case 1:
            sx = py;
            sy = -px;
            break;
        case 2:
            sx = -px;
            sy = -py;
            break;
        case 3:
            sx = -py;
            sy = px;
            break;
        default:
            break;
    }
    const auto place = [](double s, std::int64_t slack) {
        // Maps -1 to 1 onto 0 to slack. For a width of 1920 at zoom 1.5 the slack is 640, so pan 0
        // starts at 320, 0.5 at 480 and 1 at 640.
        const std::int64_t at = even_floor(std::llround(((s + 1.0) * 0.5) * static_cast<double>(slack)));
        return std::clamp<std::int64_t>(at, 0, slack);
    };
    SourceRect rect;
    rect.left = static_cast<std::int32_t>(place(sx, slack_x));
    rect.top = static_cast<std::int32_t>(place(sy, slack_y));
    rect.right = static_cast<std::int32_t>(rect.left + crop_w);
    rect.bottom = static_cast<std::int32_t>(rect.top + crop_h);
    return rect;
}

SourceRect destination_rect(std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                            std::uint32_t back_buffer_width, std::uint32_t back_buffer_height) {
    if (width == 0 || height == 0 || back_buffer_width == 0 || back_buffer_height == 0) return {};
    // An odd number of quarter turns swaps the displayed width and height.
    const bool quarter = rotation % 2 == 1;
    const double display_w = quarter ? height : width;
    const double display_h = quarter ? width : height;
    const double aspect = display_w / display_h;
    const double target = static_cast<double>(back_buffer_width) / back_buffer_height;
    std::int64_t picture_w = back_buffer_width;
    std::int64_t picture_h = back_buffer_height;
    // The side that limits the picture fills the back buffer and the other follows from the
    // aspect. 1920x1080 in 1600x1600 becomes 1600x900 with top 350 and bottom 1250; after a
    // quarter turn it is 900 wide with left 350.
    if (aspect > target) {
        picture_h = std::llround(back_buffer_width / aspect);
    } else {
        picture_w = std::llround(aspect * back_buffer_height);
    }
    SourceRect rect;
    rect.left = static_cast<std::int32_t>((back_buffer_width - picture_w) / 2);
    rect.top = static_cast<std::int32_t>((back_buffer_height - picture_h) / 2);
    rect.right = static_cast<std::int32_t>(rect.left + picture_w);
    rect.bottom = static_cast<std::int32_t>(rect.top + picture_h);
    return rect;
}

FilterLevel filter_level(const FilterRange& range, float value, bool edge_enhancement) {
    FilterLevel level;
    level.enabled = std::fabs(value) > kSettingThreshold;
    const double v =
        std::isnan(value) ? 0.0 : std::clamp(static_cast<double>(value), edge_enhancement ? 0.0 : -1.0, 1.0);
    const double base = range.default_value;
    // Each side of the default has its own scale, so 0 gives the default and 1 and -1 reach the
    // limits exactly. With a range of 0 to 100 and a default of 20, 0.5 gives 60 and -0.5 gives
    // 10.
    const double result = v >= 0 ? base + std::llround((static_cast<double>(range.maximum) - base) * v)
                                 : base - std::llround((base - static_cast<double>(range.minimum)) * -v);
    level.level = saturate_int32(result);
    return level;
}

// Returns true when the caller has something new to log, and stores it in the same call, so
// repeating the same values returns false. While last.logged is false, the other fields are not
// compared.
bool note_transform(LoggedTransform& last, const EffectiveTransform& transform, const SourceRect& source) {
    if (last.logged && last.rotation == transform.rotation && last.mirror == transform.mirror &&
        last.source == source) {
        return false;
    }
    last = LoggedTransform{true, transform.rotation, transform.mirror, source};
    return true;
}

SharpenConstants sharpen_constants(std::uint32_t width, std::uint32_t height, float sharpness) {
    SharpenConstants constants;
    // A zero size counts as 1, which avoids dividing by zero.
    constants.texel_width = 1.0f / static_cast<float>(std::max<std::uint32_t>(width, 1));
    constants.texel_height = 1.0f / static_cast<float>(std::max<std::uint32_t>(height, 1));
    constants.amount = std::isnan(sharpness) ? 0.0f : std::clamp(sharpness, 0.0f, 1.0f);
    return constants;
}

std::string fixed_text(double value) {
    char text[64];
    // Prints six decimals, so 1.5 becomes 1.500000. Any finite float fits in the buffer; a far
    // larger double would be cut short but still terminated.
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

std::string compiler_message_text(std::string_view blob) {
    // Only the end is trimmed, in any mix of terminators and line ends; line breaks inside the
    // message stay, and a blob of nothing else becomes empty.
    while (!blob.empty() && (blob.back() == '\0' || blob.back() == '\n' || blob.back() == '\r')) {
        blob.remove_suffix(1);
    }
    return std::string(blob);
}

// The last two fields are constants and do not depend on the settings.
TextFields adjustments_changed_fields(const PreviewSettings& s) {
    return {
        {"flip_horizontal", std::string(bool_text(s.flip_horizontal))},
        {"rotation_mode", std::string(rotation_mode_text(s.rotation))},
        {"digital_zoom", fixed_text(s.digital_zoom)},
        {"pan_x", fixed_text(s.pan_x)},
        {"pan_y", fixed_text(s.pan_y)},
        {"brightness", fixed_text(s.brightness)},
        {"contrast", fixed_text(s.contrast)},
        {"saturation", fixed_text(s.saturation)},
        {"sharpness", fixed_text(s.sharpness)},
        {"path", "GPU_only"},
        {"cpu_copy", "false"},
    };
}

}  // namespace velmo::render
