/*
 * Turns one frame's timestamps into milliseconds per stage, and those into text fields for the
 * log. Capture and send times come from the phone and the others from the PC, so direct
 * subtraction stays within one clock; spans that cross clocks arrive as ready-made estimates,
 * which may be absent. A missing part does not stop the measurement: flags record what is known,
 * and the field builder reads them to choose between a number and "unavailable".
 */
#include "session/frame_latency.h"

#include "decoder/decoder_rules.h"

namespace velmo::session {

namespace {

// Converted before the division to keep the fraction: 1,500,000 ns gives 1.5.
double ns_to_ms(std::int64_t ns) {
    return static_cast<double>(ns) / 1000000.0;
}

}  // namespace

LatencyMeasurement measure_latency(const FrameTimes& frame, const std::optional<LatencyEstimate>& e2e,
                                   const std::optional<LatencyEstimate>& sender_to_receive,
                                   std::int64_t t_present_ns) {
    LatencyMeasurement m;
    LatencyBreakdown& b = m.breakdown;
    b.available = true;
    if (e2e) {
        // Taken from the estimate, not from the stages, so it can differ from stages_sum_ms.
        b.e2e_ms = e2e->milliseconds;
        b.clock_uncertainty_ms = e2e->uncertainty_ms;
        b.e2e_clock_synchronised = true;
    } else {
        // Without a clock offset only the PC's part of the age is known.
        b.e2e_ms = ns_to_ms(t_present_ns - frame.timing.received_ns);
        // Zero here means that no uncertainty was estimated, not that the clocks agree exactly;
        // e2e_clock_synchronised tells the two apart.
        b.clock_uncertainty_ms = 0;
        b.e2e_clock_synchronised = false;
    }
    // Checked before subtracting, so a send time before the capture yields 0 and an invalid sum. A
    // pts of 1,000,000 us and a send time of 1,004,500 us give 4.5 ms.
    const bool send_after_capture = frame.timing.send_time_us >= frame.timing.pts_us;
    b.capture_to_send_ms =
        send_after_capture ? static_cast<double>(frame.timing.send_time_us - frame.timing.pts_us) / 1000.0 : 0.0;
    m.sender_to_receive_known = sender_to_receive.has_value();
    b.sender_to_receive_ms = sender_to_receive ? sender_to_receive->milliseconds : 0.0;
    // The four PC times must not run backwards; equal neighbours pass as a stage of 0 ms. A stamp
    // still at 0 after a positive received_ns fails the test.
    const bool pc_valid = frame.timing.received_ns <= frame.timing.decode_submitted_ns &&
                          frame.timing.decode_submitted_ns <= frame.timing.decoded_ns && frame.timing.decoded_ns <= t_present_ns;
    if (pc_valid) {
        b.receive_to_decoder_input_ms = ns_to_ms(frame.timing.decode_submitted_ns - frame.timing.received_ns);
        b.decoder_input_to_output_ms = ns_to_ms(frame.timing.decoded_ns - frame.timing.decode_submitted_ns);
        b.decoded_to_present_submit_ms = ns_to_ms(t_present_ns - frame.timing.decoded_ns);
    }
    b.decoder_pending_inputs = frame.pending_inputs;
    b.stage_sum_valid = send_after_capture && m.sender_to_receive_known && pc_valid;
    // Example: received at 10 ms, submitted at 12, decoded at 17 and presented at 20 give 2, 5 and
    // 3 ms; with 4 ms to send and 6 ms in transit the sum is 20.
    if (b.stage_sum_valid) {
        m.stages_sum_ms = b.sender_to_receive_ms + b.capture_to_send_ms + b.receive_to_decoder_input_ms +
                          b.decoder_input_to_output_ms + b.decoded_to_present_submit_ms;
    }
    return m;
}

// The views point at string literals, so they stay valid. system_mft_dxva, the default in
// FrameTimes, takes the default branch.
std::string_view frame_processing_model_text(decoder::DecodePath path) {
    switch (path) {
        case decoder::DecodePath::hardware_async_mft:
            return "event_driven_async_MFT";
        case decoder::DecodePath::nvdec:
            return "NVDEC_ENDOFPICTURE_zero_display_delay";
        default:
            return "synchronous_system_MFT";
    }
}

// Without a sender estimate both sender_to_receive_ms and stages_sum_ms read "unavailable", as the
// sum needs that stage. The three PC stages are printed as numbers even when their times were out
// of order.
std::vector<std::pair<std::string, std::string>> latency_breakdown_fields(const FrameTimes& frame,
                                                                          const LatencyMeasurement& m,
                                                                          std::size_t decode_queue_frames) {
    const LatencyBreakdown& b = m.breakdown;
    return {
        {"sequence", std::to_string(frame.timing.sequence)},
        {"capture_to_send_ms", decoder::milliseconds_text(b.capture_to_send_ms)},
        {"sender_to_receive_ms",
         m.sender_to_receive_known ? decoder::milliseconds_text(b.sender_to_receive_ms) : "unavailable"},
        {"receive_to_decoder_input_ms", decoder::milliseconds_text(b.receive_to_decoder_input_ms)},
        {"decoder_input_to_output_ms", decoder::milliseconds_text(b.decoder_input_to_output_ms)},
        {"decoded_to_present_submit_ms", decoder::milliseconds_text(b.decoded_to_present_submit_ms)},
        {"stages_sum_ms", b.stage_sum_valid ? decoder::milliseconds_text(m.stages_sum_ms) : "unavailable"},
        {"e2e_ms", decoder::milliseconds_text(b.e2e_ms)},
        {"clock_uncertainty_ms", decoder::milliseconds_text(b.clock_uncertainty_ms)},
        {"decoder_pending_inputs", std::to_string(frame.pending_inputs)},
        {"fps_numerator", std::to_string(frame.fps_numerator)},
        {"fps_denominator", std::to_string(frame.fps_denominator)},
        {"decode_path", std::string(decoder::decode_path_text(frame.decode_path))},
        {"processing_model", std::string(frame_processing_model_text(frame.decode_path))},
        {"decode_queue_frames", std::to_string(decode_queue_frames)},
        {"measurement", kLatencyMeasurementText},
    };
}

}  // namespace velmo::session
