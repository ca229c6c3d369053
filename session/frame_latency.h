// How old a presented picture is, end to end from the phone's camera, and which stage took how
// long: the arithmetic of the decoder thread's frame handler without the renderer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame_timing.h"
#include "decoder/decoder_rules.h"
#include "session/clock_sync.h"
#include "session/session_book.h"

namespace velmo::session {

// What the measurement takes from a decoded frame: its timing whole, and the decoder's state.
struct FrameTimes {
    core::FrameTiming timing;
    std::uint64_t pending_inputs = 0;
    std::uint32_t fps_numerator = 0;
    std::uint32_t fps_denominator = 0;
    decoder::DecodePath decode_path = decoder::DecodePath::system_mft_dxva;
};

struct LatencyMeasurement {
    LatencyBreakdown breakdown;  // latency available set; last_log_ns untouched (0)
    bool sender_to_receive_known = false;
    double stages_sum_ms = 0;  // meaningful when breakdown.stage_sum_valid
};

// e2e: latency_since(pts_us, now_us); sender_to_receive: latency_since(send, receive).
// t_present: the steady clock at present-submit.
LatencyMeasurement measure_latency(const FrameTimes& frame, const std::optional<LatencyEstimate>& e2e,
                                   const std::optional<LatencyEstimate>& sender_to_receive,
                                   std::int64_t t_present_ns);

inline constexpr char kLatencyMeasurementText[] = "present-submit; not photodiode display latency";

// "event_driven_async_MFT", "NVDEC_ENDOFPICTURE_zero_display_delay" or "synchronous_system_MFT".
std::string_view frame_processing_model_text(decoder::DecodePath path);

// The "latency_breakdown" record's fields, in order.
std::vector<std::pair<std::string, std::string>> latency_breakdown_fields(
    const FrameTimes& frame, const LatencyMeasurement& measurement, std::size_t decode_queue_frames);

}  // namespace velmo::session
