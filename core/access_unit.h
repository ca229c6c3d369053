// One accepted H.264 access unit on its way from the wire to the decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "core/frame_timing.h"

namespace velmo::core {

struct AccessUnit {
    FrameTiming timing;  // decoded_ns stays 0 until the decoder fills it
    std::uint64_t config_generation = 0;
    bool keyframe = false;
    std::uint8_t rotation = 0;  // quarter turns clockwise, from the configuration at receipt
    bool mirrored = false;
    std::vector<std::uint8_t> payload;  // moved from the wire message, never copied
};

}  // namespace velmo::core
