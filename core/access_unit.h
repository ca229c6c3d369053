// One accepted H.264 access unit on its way from the wire to the decoder.
#pragma once

#include <cstdint>
#include <vector>

namespace velmo::core {

struct AccessUnit {
    std::uint64_t sequence = 0;
    std::uint64_t pts_us = 0;           // capture time, phone clock
    std::uint64_t send_time_us = 0;     // phone send time, phone clock
    std::uint64_t receive_time_us = 0;  // monotonic_us() when handed to the receiver core
    std::uint64_t config_generation = 0;
    bool keyframe = false;
    std::uint8_t rotation = 0;  // quarter turns clockwise, from the configuration at receipt
    bool mirrored = false;
    std::vector<std::uint8_t> payload;     // moved from the wire message, never copied
    std::int64_t received_ns = 0;          // steady clock when handed to the receiver core
    std::int64_t decode_submitted_ns = 0;  // set by the decoder thread just before decoding
};

}  // namespace velmo::core
