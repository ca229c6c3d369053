// The age of a presented picture and its stages, the once-a-second record and its texts.
#include "session/frame_latency.h"

#include <gtest/gtest.h>

namespace velmo::session {
namespace {

// Three kinds of time meet here: pts and send time in phone microseconds, receive time in PC
// microseconds, and the remaining stamps in PC nanoseconds. Differences are meaningful within one
// clock only; the step from phone to PC needs a clock estimate. The PC stamps give 1 ms from
// receipt to decoder input and 3 ms in the decoder.
FrameTimes frame_at(std::uint64_t sequence) {
    FrameTimes f;
    f.timing.sequence = sequence;
    f.timing.pts_us = 1'000'000;
    f.timing.send_time_us = 1'004'000;  // 4 ms capture to send
    f.timing.receive_time_us = 2'000'000;
    f.timing.received_ns = 10'000'000;
    f.timing.decode_submitted_ns = 11'000'000;
    f.timing.decoded_ns = 14'000'000;
    f.pending_inputs = 2;
    f.fps_numerator = 30;
    f.fps_denominator = 1;
    return f;
}

// 2.5 ms after the decoded stamp and 6.5 ms after receipt.
constexpr std::int64_t kPresent = 16'500'000;

TEST(FrameLatency, Measurement) {
    struct Case {
        const char* name;
        FrameTimes frame;
        std::optional<LatencyEstimate> e2e, sender;
        double e2e_ms, uncertainty_ms;
        bool synchronised;
        double capture_to_send_ms;
        bool pc_valid, sum_valid;
        double sum_ms;
    };
    // Sent 1 ms before its own capture time: the stage becomes 0 rather than negative, and the sum
    // is no longer valid.
    FrameTimes send_before_pts = frame_at(2);
    send_before_pts.timing.send_time_us = 999'000;
    // One stamp out of order voids all three PC stages, including receipt to decoder input, whose
    // own two stamps are still in order.
    FrameTimes out_of_order = frame_at(3);
    out_of_order.timing.decoded_ns = 10'500'000;  // before the decode submission
    // The stages add up to 15.5 ms while this says 30: the two figures are computed separately,
    // and the sum is not adjusted to match.
    const LatencyEstimate e2e{30.0, 0.25, true};
    const LatencyEstimate sender{5.0, 0.25, true};
    const Case cases[] = {
        // No clock sample: the age since receipt, stages that need the phone's clock unknown.
        {"no clock", frame_at(1), std::nullopt, std::nullopt, 6.5, 0.0, false, 4.0, true, false, 0.0},
        {"synchronised", frame_at(1), e2e, sender, 30.0, 0.25, true, 4.0, true, true,
         4.0 + 5.0 + 1.0 + 3.0 + 2.5},
        {"capture after present maps to 0", frame_at(1), LatencyEstimate{0.0, 0.1, true}, sender, 0.0, 0.1,
         true, 4.0, true, true, 15.5},
        {"send before pts", send_before_pts, e2e, sender, 30.0, 0.25, true, 0.0, true, false, 0.0},
        {"PC stamps out of order", out_of_order, e2e, sender, 30.0, 0.25, true, 4.0, false, false, 0.0},
    };
    for (const Case& c : cases) {
        const LatencyMeasurement m = measure_latency(c.frame, c.e2e, c.sender, kPresent);
        const LatencyBreakdown& b = m.breakdown;
        EXPECT_TRUE(b.available) << c.name;
        EXPECT_DOUBLE_EQ(b.e2e_ms, c.e2e_ms) << c.name;
        EXPECT_DOUBLE_EQ(b.clock_uncertainty_ms, c.uncertainty_ms) << c.name;
        EXPECT_EQ(b.e2e_clock_synchronised, c.synchronised) << c.name;
        EXPECT_DOUBLE_EQ(b.capture_to_send_ms, c.capture_to_send_ms) << c.name;
        EXPECT_DOUBLE_EQ(b.sender_to_receive_ms, c.sender ? c.sender->milliseconds : 0.0) << c.name;
        EXPECT_DOUBLE_EQ(b.receive_to_decoder_input_ms, c.pc_valid ? 1.0 : 0.0) << c.name;
        EXPECT_DOUBLE_EQ(b.decoder_input_to_output_ms, c.pc_valid ? 3.0 : 0.0) << c.name;
        EXPECT_DOUBLE_EQ(b.decoded_to_present_submit_ms, c.pc_valid ? 2.5 : 0.0) << c.name;
        EXPECT_EQ(b.stage_sum_valid, c.sum_valid) << c.name;
        // With a stage unknown the sum has no meaning, so its value is checked only where it is
        // declared valid.
        if (c.sum_valid) {
            EXPECT_DOUBLE_EQ(m.stages_sum_ms, c.sum_ms) << c.name;
        }
        EXPECT_EQ(b.decoder_pending_inputs, 2u) << c.name;
    }
}

TEST(FrameLatency, RecordFieldsAndTexts) {
    const FrameTimes frame = frame_at(7);
    const auto fields =
        latency_breakdown_fields(frame, measure_latency(frame, std::nullopt, std::nullopt, kPresent), 3);
    // Stages that need the phone's clock read "unavailable" and not 0, which would look like a
    // measurement. The end-to-end age falls back to the 6.5 ms since receipt. The order counts as
    // well: the vectors are compared element by element, and the loop below finds the path and the
    // model at positions 12 and 13.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"sequence", "7"},
        {"capture_to_send_ms", "4.000000"},
        {"sender_to_receive_ms", "unavailable"},
        {"receive_to_decoder_input_ms", "1.000000"},
        {"decoder_input_to_output_ms", "3.000000"},
        {"decoded_to_present_submit_ms", "2.500000"},
        {"stages_sum_ms", "unavailable"},
        {"e2e_ms", "6.500000"},
        {"clock_uncertainty_ms", "0.000000"},
        {"decoder_pending_inputs", "2"},
        {"fps_numerator", "30"},
        {"fps_denominator", "1"},
        {"decode_path", "system_MFT_DXVA"},
        {"processing_model", "synchronous_system_MFT"},
        {"decode_queue_frames", "3"},
        {"measurement", "present-submit; not photodiode display latency"},
    };
    EXPECT_EQ(fields, expected);

    struct Path {
        std::uint32_t value;
        const char* path;
        const char* model;
    };
    // The last row is a value outside the known paths: the path reads "unknown", while the model
    // falls back to the synchronous one.
    const Path paths[] = {{0, "system_MFT_DXVA", "synchronous_system_MFT"},
                          {1, "registered_hardware_async_MFT", "event_driven_async_MFT"},
                          {2, "NVDEC_CUDA_D3D11", "NVDEC_ENDOFPICTURE_zero_display_delay"},
                          {9, "unknown", "synchronous_system_MFT"}};
    for (const Path& p : paths) {
        FrameTimes f = frame;
        f.decode_path = static_cast<decoder::DecodePath>(p.value);
        const auto row =
            latency_breakdown_fields(f, measure_latency(f, std::nullopt, std::nullopt, kPresent), 0);
        EXPECT_EQ(row[12].second, p.path) << p.value;
        EXPECT_EQ(row[13].second, p.model) << p.value;
    }
}

// Swallows the side effects, so that SessionBook's decisions can be read from return values and
// status alone.
struct SilentEffects : SessionEffects {
    void log(std::string_view, std::string_view, std::span<const LogField>) override {}
    void clear_preview() override {}
};

TEST(FrameLatency, OneRecordASecondFromEachConnectionsFirstFrame) {
    SilentEffects effects;
    SessionBook core(effects);
    const std::int64_t start = 5'000'000'000;
    constexpr std::int64_t kFrameNs = 33'000'000;
    std::vector<int> logged;
    for (int i = 0; i < 91; ++i) {  // about three seconds at 30 fps
        const std::int64_t t = start + i * kFrameNs;
        const LatencyMeasurement m = measure_latency(frame_at(i), std::nullopt, std::nullopt, t);
        // The second is counted from the last record, not on a fixed grid. Frame 30 comes at 990
        // ms, too early, and 31 at 1023. Frame 61 is 2013 ms after the start but 990 ms after the
        // last record, so 62 is the next.
        if (core.store_latency(m.breakdown, t)) logged.push_back(i);
    }
    // 1 s is 30.3 frames: frames 0, 31, 62 (each at least 1 s after the last record).
    EXPECT_EQ(logged, (std::vector<int>{0, 31, 62}));

    // The last record was at 2046 ms and the next frame comes at 3003, 957 ms later. Without the
    // reset it would fall inside the second and go unlogged.
    core.reset_for_connection();
    const std::int64_t later = start + 91 * kFrameNs;
    const LatencyMeasurement m = measure_latency(frame_at(100), std::nullopt, std::nullopt, later);
    EXPECT_TRUE(core.store_latency(m.breakdown, later)) << "the first frame of a new connection logs at once";
    core::DecodeQueue queue{4, 1 << 20};
    core::ReceiverCore receiver{queue, [](const core::ReceiverEvent&) {}, core::kIdrCadenceToleranceUs};
    const SessionStatus status = core.status(receiver, queue);
    EXPECT_TRUE(status.latency.available);
    EXPECT_EQ(status.latency.last_log_ns, later);
    // With no clock estimate the age runs from the receipt stamp at 10 ms: 8003 - 10 = 7993 ms.
    EXPECT_DOUBLE_EQ(status.latency.e2e_ms, static_cast<double>(later - 10'000'000) / 1e6);
}

}  // namespace
}  // namespace velmo::session
