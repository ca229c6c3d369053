// A time code drawn into a picture's luma plane so that a camera client can tell how old the
// picture it receives is, and which one it is: the capture time in microseconds (64 bits) and a
// frame counter (32 bits), guarded by a CRC-32 so that a misread is rejected, never believed.
// Big black and white cells (1/120 of the width by 1/67.5 of the height, 16x16 at 1080p) in four
// rows near the top-left corner, each row opening with a white and a black reference cell, so
// it survives scaling, NV12 conversion and the video processor's range conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmo::tools {

struct TimeCodeValue {
    std::uint64_t capture_time_us = 0;
    std::uint32_t frame_counter = 0;
    bool operator==(const TimeCodeValue&) const = default;
};

// The smallest picture the code is drawn into or read from: cells of at least 4x4 pixels.
inline constexpr std::uint32_t kTimeCodeMinWidth = 480;
inline constexpr std::uint32_t kTimeCodeMinHeight = 270;

// Where the code lies in a picture of that size (pixels; right and bottom exclusive).
struct TimeCodeRect {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};
TimeCodeRect time_code_rect(std::uint32_t width, std::uint32_t height);

// Draws the code (luma 235 and 16, limited range); nothing for a picture below the minimum.
void encode_time_code(const TimeCodeValue& value, std::uint8_t* luma, std::size_t stride, std::uint32_t width,
                      std::uint32_t height);
// The code read back, or nothing: no code, too little contrast, an undecided cell or a wrong check.
std::optional<TimeCodeValue> decode_time_code(const std::uint8_t* luma, std::size_t stride,
                                              std::uint32_t width, std::uint32_t height);

}  // namespace velmo::tools
