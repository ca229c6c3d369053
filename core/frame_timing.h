// When one picture was where, carried whole from the accepted access unit through the decoded
// frame to the latency measurement.
#pragma once

#include <cstdint>

namespace velmo::core {

struct FrameTiming {
    std::uint64_t sequence = 0;
    std::uint64_t pts_us = 0;              // capture time, phone clock
    std::uint64_t send_time_us = 0;        // phone send time, phone clock
    std::uint64_t receive_time_us = 0;     // monotonic_us() when handed to the receiver core
    std::int64_t received_ns = 0;          // steady clock when handed to the receiver core
    std::int64_t decode_submitted_ns = 0;  // set by the decoder thread just before decoding
    std::int64_t decoded_ns = 0;           // set by the decoder when the picture came out
};

}  // namespace velmo::core
