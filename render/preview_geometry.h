// The preview's arithmetic without Direct3D: the user's adjustments and their clamping, the
// effective rotation and mirror of a frame, the zoom crop and pan, the aspect fit, the filter
// levels, the choice of the sharpen path and the record texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/log_record.h"

namespace velmo::render {

// Inside, a rotation counts clockwise quarter turns (0-3), as frames carry it. The user's
// setting keeps its own encoding (0 automatic, 1 to 4 fixed 0, 90, 180, 270 degrees); these are
// the one conversion each way.
constexpr std::optional<std::uint32_t> fixed_quarter_turns(std::uint32_t rotation_setting) {
    if (rotation_setting >= 1 && rotation_setting <= 4) return rotation_setting - 1;
    return std::nullopt;
}
constexpr std::uint32_t rotation_setting(std::optional<std::uint32_t> fixed_quarter_turns) {
    return fixed_quarter_turns ? *fixed_quarter_turns % 4 + 1 : 0;
}

// The user's adjustments, copied in and out as a whole.
struct PreviewSettings {
    bool flip_horizontal = false;
    std::uint32_t rotation = 0;  // 0 automatic; 1 to 4 fixed 0, 90, 180, 270 degrees
    float digital_zoom = 1.0f;
    float pan_x = 0.0f;
    float pan_y = 0.0f;
    float brightness = 0.0f;
    float contrast = 0.0f;
    float saturation = 0.0f;
    float sharpness = 0.0f;
    bool operator==(const PreviewSettings&) const = default;
};

// Zoom 1 to 4, pans and the three adjustments -1 to 1, sharpness 0 to 1, pans 0 when the zoom
// leaves nothing to pan. A rotation above 4 is automatic, as the UI and the publisher read it;
// a NaN becomes the field's default.
PreviewSettings clamp_settings(PreviewSettings settings);

struct FilterRange {
    bool supported = false;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t default_value = 0;
    float multiplier = 0.0f;  // read, not used
};

struct PresentationCapabilities {
    bool processor_ready = false;
    bool brightness_supported = false;
    bool contrast_supported = false;
    bool saturation_supported = false;
    bool sharpness_processor = false;
    bool sharpness_shader = false;
};

enum class RenderResult : int { presented = 0, still_drawing = 1, no_target = 2, failed = 3 };

struct SourceRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const SourceRect&) const = default;
};

// Quarter turns clockwise (0 to 3) and horizontal mirroring as the picture is shown.
struct EffectiveTransform {
    std::uint32_t rotation = 0;
    bool mirror = false;
};
EffectiveTransform effective_transform(const PreviewSettings& settings, std::uint8_t frame_rotation,
                                       bool frame_mirrored);

// The zoom crop of a W x H picture, placed by the pan (display orientation) mapped back into
// the source orientation: the mirror negates pan x before the rotation maps it, which agrees
// with the video processor applying rotation before mirroring. Empty for a zero size.
SourceRect source_rect(std::uint32_t width, std::uint32_t height, const PreviewSettings& settings,
                       const EffectiveTransform& transform);

// The picture fitted into the back buffer, centred; empty when either size is zero.
SourceRect destination_rect(std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                            std::uint32_t back_buffer_width, std::uint32_t back_buffer_height);

// A filter's level for a setting: 0 the driver's default, +1 its maximum, -1 its minimum.
struct FilterLevel {
    bool enabled = false;  // |value| above 0.001, before clamping
    std::int32_t level = 0;
};
FilterLevel filter_level(const FilterRange& range, float value, bool edge_enhancement);

inline constexpr float kSettingThreshold = 0.001f;
// Up to this zoom there is nothing to pan.
inline constexpr float kPanZoomThreshold = 1.001f;
// The pixel shader sharpens only where the video processor cannot.
inline bool use_sharpen_path(bool edge_enhancement_supported, float sharpness) {
    return !edge_enhancement_supported && sharpness > kSettingThreshold;
}

// What was last written as "preview_presentation_transform".
struct LoggedTransform {
    bool logged = false;
    std::uint32_t rotation = 0;
    bool mirror = false;
    SourceRect source;
};
// True (and remembered) when rotation, mirror or crop differ from the last record.
bool note_transform(LoggedTransform& last, const EffectiveTransform& transform, const SourceRect& source);

// The sharpen pass's constant buffer, 16 bytes.
struct SharpenConstants {
    float texel_width = 0.0f;
    float texel_height = 0.0f;
    float amount = 0.0f;
    float unused = 0.0f;
};
static_assert(sizeof(SharpenConstants) == 16);
SharpenConstants sharpen_constants(std::uint32_t width, std::uint32_t height, float sharpness);

// The letterbox and idle colour, RGBA.
inline constexpr float kIdleColour[4] = {0.015f, 0.018f, 0.024f, 1.0f};

inline constexpr char kRotationUnsupportedText[] = "D3D11 video processor does not support GPU rotation";
inline constexpr char kMirrorUnsupportedText[] = "D3D11 video processor does not support GPU mirroring";
inline constexpr char kUnsupportedTextureText[] = "decoded texture is neither NV12 nor BGRA";

using TextFields = std::vector<std::pair<std::string, std::string>>;

// "%f" with six decimals.
std::string fixed_text(double value);
inline std::string_view rotation_mode_text(std::uint32_t rotation) {
    return rotation != 0 ? "manual" : "auto";
}

// The compiler's messages as the error's tail: the blob's bytes without trailing NULs and line
// breaks (the blob need not end in a NUL).
std::string compiler_message_text(std::string_view blob);

// The "preview_adjustments_changed" fields, in order.
TextFields adjustments_changed_fields(const PreviewSettings& settings);

}  // namespace velmo::render
