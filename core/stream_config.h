// Payloads of the phone's structured messages: stream configuration, clock-sync response
// and remote error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmo::core {

inline constexpr std::size_t kStreamConfigFixedSize = 28;
inline constexpr std::size_t kClockSampleSize = 24;
inline constexpr std::size_t kMaxRemoteErrorText = 4096;
inline constexpr std::uint32_t kPtsTimescale = 1000000;

// What the phone is about to send, as announced by its stream_config message.
struct StreamConfig {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t fps_numerator = 0;
    std::uint32_t fps_denominator = 0;
    std::uint32_t target_bitrate = 0;
    std::uint32_t pts_timescale = 0;
    std::uint8_t opaque_24 = 0;
    std::uint8_t opaque_25 = 0;
    std::uint8_t rotation_quarter_turns = 0;  // clockwise, 0..3
    bool mirror_horizontal = false;
    std::vector<std::uint8_t> parameter_sets;  // Annex B: SPS then PPS

    bool operator==(const StreamConfig&) const = default;
};

// One clock exchange as echoed by the phone (microseconds).
struct ClockSample {
    std::uint64_t pc_send_us = 0;        // PC clock, from the request's extra word
    std::uint64_t phone_receive_us = 0;  // phone clock
    std::uint64_t phone_send_us = 0;     // phone clock

    bool operator==(const ClockSample&) const = default;
};

// Parses a stream_config payload; extra is the header's presentation word (rotation bits 0-1,
// mirroring bit 2). Writes config only on success; parameter sets are not validated here.
bool parse_stream_config(std::span<const std::uint8_t> payload, std::uint64_t extra, StreamConfig& config,
                         std::string& error);

// Parses a clock_sync_response payload (exactly 24 bytes). Writes sample only on success.
bool parse_clock_sample(std::span<const std::uint8_t> payload, ClockSample& sample, std::string& error);

// One-line description, e.g. "1920x1080 @ 30/1 FPS, rotation 90 degrees clockwise, mirror false".
std::string describe_stream_config(const StreamConfig& config);

}  // namespace velmo::core
