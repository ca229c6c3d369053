/*
 * Turns the big-endian payloads of two phone messages into plain structs, and renders a stream
 * configuration as one line of text. Both parsers work the same way: clear the error, check the
 * size before reading, fill a local struct, and hand it to the caller only once the checks have
 * passed. A rejected payload therefore leaves the caller's earlier value as it was.
 */
#include "core/stream_config.h"

#include "core/byte_order.h"

namespace velmo::core {

bool parse_stream_config(std::span<const std::uint8_t> payload, std::uint64_t extra, StreamConfig& config,
                         std::string& error) {
    error.clear();
    // Must come before the fixed fields are read: the last of them is the two-byte length at
    // offset 26, which ends at byte 28.
    if (payload.size() < kStreamConfigFixedSize) {
        error = "stream config is shorter than 28 bytes";
        return false;
    }
    const std::uint8_t* p = payload.data();
    if (p[0] != 'H' || p[1] != '2' || p[2] != '6' || p[3] != '4') {
        error = "stream codec is not H264";
        return false;
    }
    // Bits 0 to 2 are the only ones with a meaning here, so 8 or more means a higher bit is set.
    // An extra of 5 passes and gives one quarter turn with mirroring on.
    if (extra >= 8) {
        error = "stream config contains unknown presentation metadata bits";
        return false;
    }
    StreamConfig parsed;
    parsed.width = read_be<std::uint16_t>(p + 4);
    parsed.height = read_be<std::uint16_t>(p + 6);
    parsed.fps_numerator = read_be<std::uint32_t>(p + 8);
    parsed.fps_denominator = read_be<std::uint32_t>(p + 12);
    parsed.target_bitrate = read_be<std::uint32_t>(p + 16);
    parsed.pts_timescale = read_be<std::uint32_t>(p + 20);
    parsed.opaque_24 = p[24];
    parsed.opaque_25 = p[25];
    const std::size_t parameter_set_length = read_be<std::uint16_t>(p + 26);
    parsed.rotation_quarter_turns = static_cast<std::uint8_t>(extra & 3);
    parsed.mirror_horizontal = (extra & 4) != 0;
    // Beyond this check the frame rate can be used as a divisor either way up. The bitrate is not
    // checked, so zero is accepted there.
    if (parsed.width == 0 || parsed.height == 0 || parsed.fps_numerator == 0 || parsed.fps_denominator == 0) {
        error = "stream config contains a zero dimension or frame rate";
        return false;
    }
    if (parsed.pts_timescale != kPtsTimescale) {
        error = "v1 PTS timescale must be 1000000";
        return false;
    }
    // The match is exact, so both missing and trailing bytes are refused: a length of 32 needs a
    // payload of 60 bytes. A length of 0 with 28 bytes passes and leaves the parameter sets empty.
    if (payload.size() != kStreamConfigFixedSize + parameter_set_length) {
        error = "stream config parameter-set length does not match payload";
        return false;
    }
    parsed.parameter_sets.assign(p + kStreamConfigFixedSize, p + payload.size());
    config = std::move(parsed);
    return true;
}

bool parse_clock_sample(std::span<const std::uint8_t> payload, ClockSample& sample, std::string& error) {
    error.clear();
    if (payload.size() != kClockSampleSize) {
        error = "clock sync response must contain exactly 24 bytes";
        return false;
    }
    ClockSample parsed;
    parsed.pc_send_us = read_be<std::uint64_t>(payload.data());
    parsed.phone_receive_us = read_be<std::uint64_t>(payload.data() + 8);
    parsed.phone_send_us = read_be<std::uint64_t>(payload.data() + 16);
    // Equal times are allowed. Refusing reversed ones keeps the unsigned difference, send minus
    // receive, from wrapping to a huge value.
    if (parsed.phone_send_us < parsed.phone_receive_us) {
        error = "clock sync response has reversed phone timestamps";
        return false;
    }
    sample = parsed;
    return true;
}

std::string describe_stream_config(const StreamConfig& config) {
    std::string text;
    text += std::to_string(config.width);
    text += 'x';
    text += std::to_string(config.height);
    text += " @ ";
    text += std::to_string(config.fps_numerator);
    text += '/';
    text += std::to_string(config.fps_denominator);
    text += " FPS, rotation ";
    // Quarter turns become degrees, so 3 prints as 270.
    text += std::to_string(static_cast<unsigned>(config.rotation_quarter_turns) * 90u);
    text += " degrees clockwise, mirror ";
    text += config.mirror_horizontal ? "true" : "false";
    return text;
}

}  // namespace velmo::core
