/*
 * Turns what the decoder is, what its last output was and its running counters into the level and
 * text fields of one log record. Only due() keeps state, the time of the last record it allowed;
 * the level and the fields depend on nothing but their arguments. Both follow output.verified, so
 * a record at level "error" also carries the path "software_or_unverified", hardware_active
 * "false" and zero_copy_to_renderer "unverified".
 */
#include "decoder/output_telemetry.h"

#include "decoder/decoder_rules.h"
#include "diagnostics/log_record.h"

namespace velmo::decoder {

// Asking is not free of effect: a true answer starts the next one-second interval, so a caller
// that asks twice for one output may get true and then false.
bool OutputTelemetry::due(std::int64_t now_ns, std::uint64_t delivered_outputs) {
    // A record is held back only when all three conditions hold. With last_ns_ at 5000000000, a
    // call at 5999999999 is refused and one at 6000000000 passes. A count of 1 passes whatever the
    // time, and a last_ns_ of 0 means no record since construction or reset().
    if (delivered_outputs != 1 && last_ns_ != 0 && now_ns - last_ns_ < 1000000000) return false;
    // Stored only on the true path, so the interval runs from the last record and frequent refused
    // calls can't postpone the next one.
    last_ns_ = now_ns;
    return true;
}

const char* decoder_path_level(const OutputObservation& output) {
    return output.verified ? "info" : "error";
}

// The pairs own their strings, so the result may outlive the three arguments. The order of the
// list is the order of the fields.
std::vector<std::pair<std::string, std::string>> decoder_path_fields(const DecoderIdentity& decoder,
                                                                     const OutputObservation& output,
                                                                     const DecoderCounters& counters) {
    // Verification is tested first: an unverified output is never reported as a hardware path,
    // even when the transform itself is a hardware one.
    const char* path = !output.verified        ? "software_or_unverified"
                       : decoder.hardware_mft ? "hardware_vendor_MFT_D3D11"
                                              : "DXVA_D3D11";
    // Only a count of exactly 1 gives "first_output"; 0 reads as "steady_state", so the counter
    // must already include the output described.
    return {{"phase", counters.delivered_outputs == 1 ? "first_output" : "steady_state"},
            {"decode_path", path},
            {"hardware_active", bool_text(output.verified)},
            {"mft_name", decoder.mft_name},
            {"mft_clsid", decoder.mft_clsid},
            {"mft_classification", std::string(mft_classification(decoder.hardware_mft))},
            {"mft_enum_flag_hardware", bool_text(decoder.hardware_mft)},
            {"processing_model", std::string(processing_model(decoder.event_driven_async))},
            {"registered_hardware_mft_candidates", std::to_string(decoder.hardware_candidates)},
            {"adapter", decoder.adapter},
            {"adapter_vendor", decoder.adapter_vendor},
            {"adapter_vendor_id", decoder.adapter_vendor_id},
            {"adapter_device_id", decoder.adapter_device_id},
            {"d3d_manager_attached", bool_text(decoder.d3d_manager_attached)},
            {"transform_provided_sample", bool_text(output.transform_provided)},
            {"output_surface", "IMFDXGIBuffer"},
            {"output_format", output.nv12 ? "NV12" : "not_NV12"},
            {"texture_bind_decoder", bool_text(output.decoder_bind)},
            {"texture_width", std::to_string(output.texture_width)},
            {"texture_height", std::to_string(output.texture_height)},
            {"expected_dimensions", bool_text(output.expected_dimensions)},
            {"zero_copy_to_renderer", output.verified ? "true" : "unverified"},
            {"low_latency_effective", bool_text(decoder.low_latency_effective)},
            {"decoder_input_to_output_ms", milliseconds_text(output.input_to_output_ms)},
            {"pending_inputs", std::to_string(output.pending_inputs)},
            {"pending_duration_ms",
             milliseconds_text(pending_duration_ms(output.pending_inputs, output.fps_numerator, output.fps_denominator))},
            {"fps_numerator", std::to_string(output.fps_numerator)},
            {"fps_denominator", std::to_string(output.fps_denominator)},
            {"output_timestamp_matched", bool_text(output.timestamp_matched)},
            {"output_pts_100ns", output.output_pts_100ns},
            {"origin_pts_us", std::to_string(output.origin_pts_us)},
            {"timestamp_match_index", std::to_string(output.match_index)},
            {"accepted_inputs", std::to_string(counters.accepted_inputs)},
            {"delivered_outputs", std::to_string(counters.delivered_outputs)},
            {"unmatched_inputs", std::to_string(counters.unmatched_inputs)},
            {"process_output_calls", std::to_string(counters.process_output_calls)},
            {"need_more_input_results", std::to_string(counters.need_more_input_results)}};
}

}  // namespace velmo::decoder
