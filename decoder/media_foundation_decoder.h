// The Media Foundation H.264 decoder on D3D11: one object per stream configuration. Prefers a
// registered asynchronous, D3D11-aware hardware transform; otherwise the system decoder with
// DXVA through the device manager. Never decodes in software. Decoder thread only; no lock.
// Its definitions are split by role: media_foundation_decoder.cpp (life cycle, input, events,
// recovery), media_foundation_configuration.cpp (configuring for a stream) and
// media_foundation_output.cpp (pictures out); the path record is decoder/output_telemetry.
#pragma once

#include <d3d11.h>
#include <mfapi.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "core/access_unit.h"
#include "core/stream_config.h"
#include "decoder/decoded_frame.h"
#include "decoder/event_waiter.h"
#include "decoder/output_telemetry.h"
#include "decoder/transform_source.h"
#include "diagnostics/structured_log.h"

namespace velmo::windows {

// The system's transform, the fallback when no hardware one is usable.
inline constexpr char kSystemTransformName[] = "Microsoft H.264 Video Decoder MFT";

// One access unit inside the transform whose picture has not come out yet.
struct PendingInput {
    core::AccessUnit unit;  // payload released once submitted
};

class MediaFoundationDecoder {
public:
    MediaFoundationDecoder(StructuredLog& log, std::shared_ptr<TransformSource> source);
    MediaFoundationDecoder(const MediaFoundationDecoder&) = delete;
    MediaFoundationDecoder& operator=(const MediaFoundationDecoder&) = delete;
    ~MediaFoundationDecoder() { shutdown(); }

    // Device manager and GPU identity; false leaves the object empty.
    bool initialize(ID3D11Device* device, FrameCallback callback, std::string& error);
    // Retires any previous transform, probes the resolution, selects and starts a transform
    // (a hardware one that cannot start is replaced by the system transform once).
    bool configure(const core::StreamConfig& config, std::string& error);
    // One access unit in; the pictures it completes go to the callback before this returns.
    // On an event-driven hardware transform every failure switches to the system transform
    // (runtime_fallback) and returns false with its text. The payload is released in every case.
    bool decode(core::AccessUnit unit, std::string& error);
    // How long an event-driven transform may take to ask for input (1000 ms; tests shorten it).
    void set_need_input_timeout_ms(DWORD ms) { need_input_timeout_ms_ = ms; }
    // Flush and restart within the same configuration.
    bool reset_at_stream_boundary(std::string& error);
    // Flush after a failed decode; also how configure retires the previous transform.
    void recover_after_decode_failure();
    // Switch from a failing hardware transform to the system transform; the outcome is left
    // in error.
    void runtime_fallback(const std::string& reason, std::string& error);
    void shutdown();

    // The steps, in the order configure runs them.
    bool probe_resolution(std::string& error);
    bool select_transform(std::string& error);
    bool create_system_transform(std::string& error);
    bool start_streaming(std::string& error);
    bool apply_low_latency(const char* stage, bool write_values, std::string& error);
    bool set_media_types(std::string& error);
    bool select_nv12_output(std::string& error);
    void request_output_pool();
    bool report_output_stream(std::string& error);
    void release_transform();

    // State for the facade and tests.
    bool streaming() const { return streaming_; }
    bool hardware_mft() const { return hardware_mft_; }
    bool event_driven_async() const { return event_driven_async_; }
    bool low_latency_effective() const { return low_latency_effective_; }
    bool output_pool_applied() const { return output_pool_applied_; }
    bool discontinuity_pending() const { return discontinuity_pending_; }
    const std::string& mft_name() const { return mft_name_; }

    std::size_t pending_inputs() const { return pending_.size(); }
    std::uint64_t unmatched_inputs() const { return unmatched_inputs_; }
    bool surface_verified() const { return surface_verified_; }

private:
    bool build_input_sample(const core::AccessUnit& unit, Microsoft::WRL::ComPtr<IMFSample>& sample,
                            std::string& error);
    void accept_input(core::AccessUnit unit);
    // ProcessOutput until the transform needs input (multi-picture) or one picture came out.
    bool drain_output(bool single_picture, bool& needs_more_input, std::string& error);
    bool allocate_output_sample(Microsoft::WRL::ComPtr<IMFSample>& sample, std::string& error);
    bool handle_output(Microsoft::WRL::ComPtr<IMFSample> sample, bool transform_provided, std::string& error);
    // The pending input a picture belongs to, out of the queue; fills the observation's match.
    core::AccessUnit take_matching_input(IMFSample* sample, decoder::OutputObservation& output);
    // The "decoder_first_output" and "decoder_path_active" records.
    void log_first_output(const decoder::OutputObservation& output);
    void log_output_path(const decoder::OutputObservation& output);
    // The event-driven model.
    bool decode_event_driven(core::AccessUnit unit, IMFSample* sample, std::string& error);
    // The next event within wait_ms (0: only one already queued); true with none when none came.
    bool next_event(DWORD wait_ms, Microsoft::WRL::ComPtr<IMFMediaEvent>& event, std::string& error);
    bool handle_event(IMFMediaEvent* event, std::string& error);
    bool poll_events(std::string& error);
    bool wait_for_input_credit(std::string& error);
    // Handles events until done() holds or the deadline passes (expired, no error).
    bool handle_events_until(std::int64_t deadline_ns, const std::function<bool()>& done, bool& expired,
                             std::string& error);
    // After ProcessInput: events until the unit's picture came out or one frame interval passed.
    bool await_picture(std::uint64_t sequence, std::string& error);
    // Between a flush and the restart: events queued before the flush are stale.
    void discard_queued_events();
    // Hardware enumeration: true with a transform attached, or false with the reason.
    bool select_hardware_transform(std::string& reason);
    void clear_configuration_state();
    void log_path_active();
    void log_configured();

    StructuredLog& log_;
    std::shared_ptr<TransformSource> source_;
    FrameCallback callback_;
    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    Microsoft::WRL::ComPtr<IMFDXGIDeviceManager> device_manager_;
    UINT reset_token_ = 0;
    Microsoft::WRL::ComPtr<IMFTransform> transform_;
    Microsoft::WRL::ComPtr<IMFMediaEventGenerator> event_generator_;
    Microsoft::WRL::ComPtr<EventWaiter> waiter_;  // an outstanding BeginGetEvent, or null
    DWORD need_input_timeout_ms_ = 1000;
    core::StreamConfig config_;
    std::deque<PendingInput> pending_;

    bool initialized_ = false;
    bool streaming_ = false;
    bool transform_active_ = false;
    bool d3d11_aware_ = false;
    bool d3d_manager_attached_ = false;
    bool event_driven_async_ = false;
    bool hardware_mft_ = false;
    bool low_latency_effective_ = false;
    bool surface_verified_ = false;
    bool output_pool_applied_ = false;
    bool discontinuity_pending_ = false;

    std::string adapter_, adapter_vendor_, adapter_vendor_id_, adapter_device_id_, adapter_luid_;
    std::string mft_name_, mft_clsid_;
    std::uint32_t hardware_candidates_ = 0;
    std::uint32_t input_credits_ = 0;
    std::uint64_t accepted_inputs_ = 0, process_output_calls_ = 0, need_more_input_results_ = 0,
                  delivered_outputs_ = 0, unmatched_inputs_ = 0, max_pending_inputs_ = 0;
    decoder::OutputTelemetry telemetry_;  // the decoder_path_active records
};

// VELMO_DECODER_MODE as the facade and the transform selection read it.
decoder::DecoderMode read_decoder_mode();

}  // namespace velmo::windows
