// The decoder's "decoder_path_active" record, apart from the transform that it describes: what
// the decoder is, what its last output was and its counters, written at the first output and
// then at most once a second. Portable: the decoder fills the values, this makes the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmo::decoder {

// Who decodes; set when the transform is chosen.
struct DecoderIdentity {
    std::string mft_name, mft_clsid;
    bool hardware_mft = false;
    bool event_driven_async = false;
    std::uint32_t hardware_candidates = 0;
    std::string adapter, adapter_vendor, adapter_vendor_id, adapter_device_id;
    bool d3d_manager_attached = false;
    bool low_latency_effective = false;
};

// One output, as handle_output saw it.
struct OutputObservation {
    bool verified = false;  // a D3D11 NV12 decoder surface of the stream's size
    bool transform_provided = false;
    bool nv12 = false, decoder_bind = false, expected_dimensions = false;
    std::uint32_t texture_width = 0, texture_height = 0;
    double input_to_output_ms = 0;
    std::size_t pending_inputs = 0;
    std::uint32_t fps_numerator = 0, fps_denominator = 0;
    bool timestamp_matched = false;
    std::string output_pts_100ns;  // "unavailable" when the sample had no time
    std::uint64_t origin_pts_us = 0;
    std::size_t match_index = 0;
};

struct DecoderCounters {
    std::uint64_t accepted_inputs = 0, delivered_outputs = 0, unmatched_inputs = 0;
    std::uint64_t process_output_calls = 0, need_more_input_results = 0;
};

class OutputTelemetry {
public:
    // Whether a record is due now: at the first output, then once a second.
    bool due(std::int64_t now_ns, std::uint64_t delivered_outputs);
    // A new stream configuration starts over.
    void reset() { last_ns_ = 0; }

private:
    std::int64_t last_ns_ = 0;
};

// The record's level ("error" for an unverified surface) and fields, in their order.
const char* decoder_path_level(const OutputObservation& output);
std::vector<std::pair<std::string, std::string>> decoder_path_fields(const DecoderIdentity& decoder,
                                                                     const OutputObservation& output,
                                                                     const DecoderCounters& counters);

}  // namespace velmo::decoder
