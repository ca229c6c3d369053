/*
 * Runs H.264 access units through a Media Foundation transform on a D3D11 device, from setup to
 * teardown. initialize binds the device and callback, configure selects and starts a transform,
 * and decode feeds it one picture at a time. A synchronous transform is drained after each input;
 * an event-driven one is fed against input credits, with its event queue deciding when to feed and
 * when to drain. Accepted units wait in pending_ until their picture is delivered. When the
 * event-driven transform fails while decoding, it is replaced by the system one and the caller has
 * to continue from a new IDR.
 */
#include "decoder/media_foundation_decoder.h"

#include <dxgi.h>
#include <mferror.h>
#include <mfidl.h>
#include <wmcodecdsp.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "diagnostics/com_owners.h"
#include "diagnostics/error_text.h"
#include "diagnostics/utf16.h"
#include "platform/codec_api.h"
#include "platform/d3d11_decoder_profiles.h"
#include "core/pc_clock.h"

namespace velmo::windows {

using Microsoft::WRL::ComPtr;

// Reads the environment on each call, so a changed setting takes effect with the next configure.
decoder::DecoderMode read_decoder_mode() {
    wchar_t buffer[decoder::kDecoderModeBufferUnits] = {};
    const DWORD length =
        GetEnvironmentVariableW(L"VELMO_DECODER_MODE", buffer, decoder::kDecoderModeBufferUnits);
    // When the value does not fit, the call returns the size it needs and the buffer holds nothing
    // usable. The text is then passed as empty, while the real length still goes along so the
    // classifier can see that the value was too long.
    const std::size_t usable = length < decoder::kDecoderModeBufferUnits ? length : 0;
    return decoder::classify_decoder_mode(
        length, std::u16string_view(reinterpret_cast<const char16_t*>(buffer), usable));
}

// A null source selects the platform's own, so source_ can be used later without a check as long
// as that function returns one.
MediaFoundationDecoder::MediaFoundationDecoder(StructuredLog& log, std::shared_ptr<TransformSource> source)
    : log_(log), source_(source ? std::move(source) : platform_transform_source()) {}

// Can be called again on a live decoder, because it starts with a full shutdown. Success means a
// device manager is bound to the device; no transform exists until configure runs.
bool MediaFoundationDecoder::initialize(ID3D11Device* device, FrameCallback callback, std::string& error) {
    shutdown();
    error.clear();
    if (device == nullptr || !callback) {
        error = "decoder requires a D3D11 device and frame callback";
        return false;
    }
    device_ = device;
    callback_ = std::move(callback);
    // Rolls back whatever was set up so far. shutdown does not touch error, so the text of the
    // failed step reaches the caller.
    const auto fail = [this] {
        shutdown();
        return false;
    };
    ComPtr<IDXGIDevice> dxgi;
    if (hresult_failed(device_.As(&dxgi), "query decoder DXGI device", error)) return fail();
    ComPtr<IDXGIAdapter> adapter;
    if (hresult_failed(dxgi->GetAdapter(&adapter), "get decoder GPU adapter", error)) return fail();
    DXGI_ADAPTER_DESC description{};
    if (hresult_failed(adapter->GetDesc(&description), "describe decoder GPU adapter", error)) return fail();
    adapter_ = utf8_from_wide(description.Description);
    adapter_vendor_ = decoder::adapter_vendor_text(description.VendorId);
    adapter_vendor_id_ = decoder::pci_id_text(description.VendorId);
    adapter_device_id_ = decoder::pci_id_text(description.DeviceId);
    adapter_luid_ = decoder::luid_text(description.AdapterLuid.HighPart, description.AdapterLuid.LowPart);
    if (hresult_failed(MFCreateDXGIDeviceManager(&reset_token_, &device_manager_),
                       "MFCreateDXGIDeviceManager", error)) {
        return fail();
    }
    // The manager accepts a device only together with the token it issued at creation, so the
    // token is kept beside it until shutdown.
    if (hresult_failed(device_manager_->ResetDevice(device_.Get(), reset_token_),
                       "IMFDXGIDeviceManager::ResetDevice", error)) {
        return fail();
    }
    initialized_ = true;
    log_.write("info", "decoder_gpu_adapter",
               {{"name", adapter_},
                {"vendor", adapter_vendor_},
                {"vendor_id", adapter_vendor_id_},
                {"device_id", adapter_device_id_},
                {"luid", adapter_luid_},
                {"d3d_driver_type", "hardware"}});
    return true;
}

// Resets what belongs to a single configuration: flags, counters and telemetry. It does not
// release the transform, so release_transform has to come first, and it leaves the adapter
// details, which belong to the device.
void MediaFoundationDecoder::clear_configuration_state() {
    streaming_ = transform_active_ = d3d11_aware_ = d3d_manager_attached_ = false;
    event_driven_async_ = hardware_mft_ = low_latency_effective_ = surface_verified_ = false;
    output_pool_applied_ = false;
    hardware_candidates_ = 0;
    accepted_inputs_ = process_output_calls_ = need_more_input_results_ = 0;
    delivered_outputs_ = unmatched_inputs_ = max_pending_inputs_ = 0;
    telemetry_.reset();
}

// Replaces the running stream configuration. The old transform is flushed and released before the
// new settings are stored, and streaming_ is set at the very end, so decode refuses input after a
// failure at any step.
bool MediaFoundationDecoder::configure(const core::StreamConfig& config, std::string& error) {
    error.clear();
    if (!initialized_) {
        error = "decoder has not been initialized";
        return false;
    }
    recover_after_decode_failure();
    release_transform();
    config_ = config;
    clear_configuration_state();
    if (!probe_resolution(error)) return false;
    if (!select_transform(error)) return false;
    if (!start_streaming(error)) {
        // hardware_mft_ tells which kind of transform failed to start. The system decoder is the
        // last choice, so its failure is final.
        if (!hardware_mft_) {
            release_transform();
            return false;
        }
        // Logged before the release, because release_transform clears mft_name_ and the next line
        // clears error.
        log_.write("warning", "decoder_hardware_mft_fallback",
                   {{"candidate", mft_name_}, {"reason", error}, {"fallback", kSystemTransformName}});
        release_transform();
        error.clear();
        if (!create_system_transform(error) || !start_streaming(error)) {
            release_transform();
            return false;
        }
    }
    streaming_ = true;
    // The first unit of the new stream must be marked as a discontinuity; build_input_sample does
    // that while this flag is set.
    discontinuity_pending_ = true;
    log_path_active();
    log_configured();
    return true;
}

// Reports the chosen path before a picture has come out. Hardware decoding is therefore given as
// unconfirmed, whatever transform was selected.
void MediaFoundationDecoder::log_path_active() {
    const std::string candidates = std::to_string(hardware_candidates_);
    log_.write("info", "decoder_path_active",
               {{"phase", "configured_waiting_for_first_output"},
                {"decode_path", hardware_mft_ ? "hardware_vendor_MFT_D3D11_pending_surface_verification"
                                              : "DXVA_D3D11_pending_surface_verification"},
                {"hardware_active", "unconfirmed"},
                {"mft_name", mft_name_},
                {"mft_clsid", mft_clsid_},
                {"mft_classification", decoder::mft_classification(hardware_mft_)},
                {"mft_enum_flag_hardware", bool_text(hardware_mft_)},
                {"processing_model", decoder::processing_model(event_driven_async_)},
                {"registered_hardware_mft_candidates", candidates},
                {"adapter", adapter_},
                {"adapter_vendor", adapter_vendor_},
                {"adapter_vendor_id", adapter_vendor_id_},
                {"adapter_device_id", adapter_device_id_},
                {"d3d_manager_attached", bool_text(d3d_manager_attached_)},
                {"low_latency_effective", bool_text(low_latency_effective_)}});
}

void MediaFoundationDecoder::log_configured() {
    const std::string width = std::to_string(config_.width), height = std::to_string(config_.height);
    log_.write("info", "decoder_configured",
               {{"codec", "H264"},
                {"output", "NV12_D3D11"},
                {"input_sample_contract", "one_complete_annex_b_picture"},
                {"width", width},
                {"height", height},
                {"output_drain", event_driven_async_ ? "one_ProcessOutput_per_METransformHaveOutput"
                                                     : "after_each_input_until_need_more_input"},
                {"low_latency_effective", bool_text(low_latency_effective_)},
                {"output_pool_request", output_pool_applied_ ? "one_progressive_sample" : "unsupported"}});
}

// Copies one access unit into a new sample with its time, duration and flags. It changes no
// decoder state: a sample that is built but then refused leaves the discontinuity mark to be
// applied again.
bool MediaFoundationDecoder::build_input_sample(const core::AccessUnit& unit, ComPtr<IMFSample>& sample,
                                                std::string& error) {
    const std::size_t size = unit.payload.size();
    // Buffer lengths are 32-bit here, so a larger payload would be cut short by the casts below.
    if (size == 0 || size > 0xFFFFFFFFu) {
        error = "compressed access unit has an invalid size";
        return false;
    }
    if (hresult_failed(MFCreateSample(&sample), "create compressed sample", error)) return false;
    ComPtr<IMFMediaBuffer> buffer;
    if (hresult_failed(MFCreateMemoryBuffer(static_cast<DWORD>(size), &buffer),
                       "create compressed sample buffer", error)) {
        return false;
    }
    BYTE* data = nullptr;
    DWORD capacity = 0;
    if (hresult_failed(buffer->Lock(&data, &capacity, nullptr), "lock compressed sample buffer", error))
        return false;
    if (capacity < size) {
        buffer->Unlock();
        error = "Media Foundation returned an undersized input buffer";
        return false;
    }
    std::memcpy(data, unit.payload.data(), size);
    buffer->Unlock();
    // A new memory buffer has a current length of zero, so without this call the transform would
    // see no data. Sample times count 100 ns units, hence the factor 10: a PTS of 20,000 µs
    // becomes 200,000.
    if (hresult_failed(buffer->SetCurrentLength(static_cast<DWORD>(size)), "set compressed sample length",
                       error) ||
        hresult_failed(sample->AddBuffer(buffer.Get()), "attach compressed sample buffer", error) ||
        hresult_failed(sample->SetSampleTime(static_cast<LONGLONG>(unit.timing.pts_us * 10)),
                       "set sample PTS", error) ||
        hresult_failed(sample->SetSampleDuration(static_cast<LONGLONG>(
                           decoder::sample_duration_100ns(config_.fps_numerator, config_.fps_denominator))),
                       "set sample duration", error) ||
        hresult_failed(sample->SetUINT32(MFSampleExtension_CleanPoint, unit.keyframe ? 1 : 0),
                       "set sample keyframe flag", error)) {
        return false;
    }
    if (discontinuity_pending_ && hresult_failed(sample->SetUINT32(MFSampleExtension_Discontinuity, 1),
                                                 "mark first sample after stream boundary", error)) {
        return false;
    }
    return true;
}

// Records a unit that the transform has taken. Call it after ProcessInput succeeded, since it
// clears the discontinuity mark and counts the input.
void MediaFoundationDecoder::accept_input(core::AccessUnit unit) {
    discontinuity_pending_ = false;
    pending_.push_back(PendingInput{std::move(unit)});
    ++accepted_inputs_;
    // Warns when the backlog reaches a new high of two or more. A first input raises the maximum
    // to 1 silently, a second pending one logs, staying at 2 is quiet, and 3 logs again.
    if (pending_.size() <= max_pending_inputs_) return;
    max_pending_inputs_ = pending_.size();
    if (pending_.size() < 2) return;
    const std::string count = std::to_string(pending_.size());
    const std::string duration = decoder::milliseconds_text(
        decoder::pending_duration_ms(pending_.size(), config_.fps_numerator, config_.fps_denominator));
    log_.write("warning", "decoder_internal_buffer_growth",
               {{"pending_inputs", count},
                {"pending_duration_ms", duration},
                {"processing_model", decoder::processing_model(event_driven_async_)},
                {"low_latency_effective", bool_text(low_latency_effective_)},
                {"input_sample_contract", "one_complete_annex_b_picture"}});
}

// Feeds one picture and delivers what comes out. False means the unit was not decoded properly,
// and the caller is expected to recover before going on. Both kinds of transform share the checks
// and the sample building; after that the event-driven one has its own path.
bool MediaFoundationDecoder::decode(core::AccessUnit unit, std::string& error) {
    error.clear();
    if (!streaming_ || !transform_) {
        error = "decoder has no active stream configuration";
        return false;
    }
    // A transform that accepts and never outputs would hold every payload.
    if (pending_.size() >= decoder::kMaxPendingInputs) {
        error = decoder::kTooManyPendingText;
        return false;
    }
    ComPtr<IMFSample> sample;
    if (!build_input_sample(unit, sample, error)) return false;
    if (event_driven_async_) return decode_event_driven(std::move(unit), sample.Get(), error);
    HRESULT hr = transform_->ProcessInput(0, sample.Get(), 0);
    bool needs_more_input = false;
    if (hr == MF_E_NOTACCEPTING) {
        // Full: take its pictures out, then offer the input once more.
        if (!drain_output(false, needs_more_input, error)) {
            pending_.clear();
            return false;
        }
        // The same sample is offered again, so nothing is copied twice. A second refusal counts as
        // an ordinary failure, which keeps this from looping.
        hr = transform_->ProcessInput(0, sample.Get(), 0);
    }
    if (hresult_failed(hr, "H.264 ProcessInput", error)) return false;
    // Goes into pending_ before the drain, because the picture that comes out may already be this
    // one.
    accept_input(std::move(unit));
    if (!drain_output(false, needs_more_input, error)) {
        pending_.clear();  // nothing of a failed decode stays behind
        return false;
    }
    return true;
}

// Spends one input credit on the unit and then gives its picture time to arrive. Each failure goes
// through fall_back, which swaps the transform and returns false even when the swap worked: the
// new transform has not seen this unit.
bool MediaFoundationDecoder::decode_event_driven(core::AccessUnit unit, IMFSample* sample,
                                                 std::string& error) {
    std::string reason;
    const auto fall_back = [&](const std::string& why) {
        runtime_fallback(why, error);
        return false;
    };
    if (!event_generator_) return fall_back("asynchronous decoder event source is unavailable");
    // Takes what is already queued without waiting. This delivers finished pictures and collects
    // credits, so the wait below is often unnecessary.
    if (!poll_events(reason)) return fall_back(reason);
    if (input_credits_ == 0 && !wait_for_input_credit(reason)) return fall_back(reason);
    // An asynchronous transform accepts one input per METransformNeedInput event. Feeding without
    // a credit would be refused, and a refusal despite a credit is treated as a broken transform.
    --input_credits_;
    const HRESULT hr = transform_->ProcessInput(0, sample, 0);
    if (hr == MF_E_NOTACCEPTING) {
        return fall_back("asynchronous hardware MFT rejected ProcessInput after METransformNeedInput");
    }
    if (hresult_failed(hr, "H.264 ProcessInput", reason)) return fall_back(reason);
    // Copied out here because the unit is moved away on the next line, and await_picture needs the
    // number to find it in pending_.
    const std::uint64_t sequence = unit.timing.sequence;
    accept_input(std::move(unit));
    if (!await_picture(sequence, reason)) return fall_back(reason);
    return true;
}

// Gets the next event, waiting at most wait_ms. There are three outcomes: false is an error, true
// with an event is a hit, and true with a null event means nothing has arrived yet.
bool MediaFoundationDecoder::next_event(DWORD wait_ms, ComPtr<IMFMediaEvent>& event, std::string& error) {
    event.Reset();
    if (!waiter_) {
        // Nothing outstanding: what is queued can be taken at once.
        const HRESULT hr = event_generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        if (hr != MF_E_NO_EVENTS_AVAILABLE) {
            if (hresult_failed(hr, "poll asynchronous decoder event", error)) return false;
            if (!event) {
                error = "asynchronous decoder returned an empty event";
                return false;
            }
            return true;
        }
        // Plain polling posts no request, so poll_events can empty the queue without leaving one
        // outstanding.
        if (wait_ms == 0) return true;
        if (hresult_failed(EventWaiter::begin(event_generator_.Get(), waiter_),
                           "wait for asynchronous decoder event", error)) {
            waiter_.Reset();
            return false;
        }
    }
    // With a request outstanding, GetEvent is not an option, since the queue serves one subscriber
    // at a time. A wait of 0 ms then acts as a poll of that request.
    HRESULT result = S_OK;
    if (!waiter_->wait(wait_ms, result, event)) return true;  // nothing yet; the request stays outstanding
    // The request is used up. Dropping the waiter sends the next call back to GetEvent, which
    // takes queued events without a callback.
    waiter_.Reset();
    if (hresult_failed(result, "wait for asynchronous decoder event", error)) return false;
    if (!event) {
        error = "asynchronous decoder returned an empty event";
        return false;
    }
    return true;
}

// Turns one event into its effect: a need-input event adds a credit, a have-output event takes out
// one picture. False makes the caller give up on this transform.
bool MediaFoundationDecoder::handle_event(IMFMediaEvent* event, std::string& error) {
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    if (hresult_failed(event->GetType(&type), "read asynchronous decoder event type", error) ||
        hresult_failed(event->GetStatus(&status), "read asynchronous decoder event status", error)) {
        return false;
    }
    // A failing status outweighs the type, so the event's content is not looked at.
    if (FAILED(status)) {
        error = "asynchronous decoder event reported failure (" + hresult_hex(status) + ")";
        return false;
    }
    switch (type) {
        case METransformNeedInput: {
            // Input goes to stream 0. Starting from 1 means a value that was not filled in cannot
            // pass for a valid stream.
            UINT32 stream = 1;
            if (FAILED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream)) || stream != 0) {
                error = "METransformNeedInput referenced an invalid input stream";
                return false;
            }
            // One more would wrap the counter to 0 and look as if the transform had asked for
            // nothing.
            if (input_credits_ == 0xFFFFFFFFu) {
                error = "asynchronous decoder input-request counter overflow";
                return false;
            }
            ++input_credits_;
            return true;
        }
        case METransformHaveOutput: {
            bool needs_more_input = false;
            if (!drain_output(true, needs_more_input, error)) return false;
            // The event promised a picture, so a request for more input contradicts it. In the
            // synchronous path the same answer is the normal end of a drain.
            if (needs_more_input) {
                error =
                    "asynchronous hardware MFT returned MF_E_TRANSFORM_NEED_MORE_INPUT for a HaveOutput "
                    "event";
                return false;
            }
            return true;
        }
        case METransformDrainComplete:
        case METransformMarker:
            return true;
        default:
            // Unknown event types are logged and passed over, so an extra event from a driver does
            // not end decoding.
            log_.write("warning", "decoder_async_event_ignored", {{"event_type", std::to_string(type)}});
            return true;
    }
}

bool MediaFoundationDecoder::poll_events(std::string& error) {
    if (!event_driven_async_ || !event_generator_) return true;
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        if (!next_event(0, event, error)) return false;
        if (!event) return true;
        if (!handle_event(event.Get(), error)) return false;
    }
}

// Handles events until done holds or the deadline passes. Expiry returns true with expired set,
// because the callers differ: wait_for_input_credit makes it an error, await_picture accepts it.
// done is tested before the clock, so a condition met at the last moment still counts.
bool MediaFoundationDecoder::handle_events_until(std::int64_t deadline_ns, const std::function<bool()>& done,
                                                 bool& expired, std::string& error) {
    expired = false;
    while (!done()) {
        const std::int64_t left_ns = deadline_ns - core::steady_clock_ns();
        if (left_ns <= 0) {
            expired = true;
            return true;
        }
        ComPtr<IMFMediaEvent> event;
        // Rounds up to whole milliseconds: 1 ns left gives 1 ms and 1,500,000 ns gives 2 ms.
        // Rounding down would turn the last part of a millisecond into 0, which polls, and the
        // loop would spin until the deadline.
        if (!next_event(static_cast<DWORD>((left_ns + 999999) / 1000000), event, error)) return false;
        if (event && !handle_event(event.Get(), error)) return false;
    }
    return true;
}

bool MediaFoundationDecoder::wait_for_input_credit(std::string& error) {
    // A transform that stops asking for input would hold the decoder thread, and with it the
    // session's stop: the wait is bounded and its expiry falls back to the system transform.
    const std::int64_t deadline =
        core::steady_clock_ns() + static_cast<std::int64_t>(need_input_timeout_ms_) * 1000000;
    bool expired = false;
    if (!handle_events_until(
            deadline, [this] { return input_credits_ > 0; }, expired, error))
        return false;
    if (expired) {
        error = "asynchronous hardware MFT did not request input within " +
                std::to_string(need_input_timeout_ms_) + " ms";
        return false;
    }
    return true;
}

bool MediaFoundationDecoder::await_picture(std::uint64_t sequence, std::string& error) {
    // The picture usually follows within the frame interval; waiting for it here keeps it from
    // leaving a whole frame late, at the next decode. Expiry is no error.
    const double interval_ms =
        config_.fps_numerator == 0 ? 100.0 : 1000.0 * config_.fps_denominator / config_.fps_numerator;
    // At 60/1 the interval is about 16.67 ms and becomes the budget. At 5/1 it is 200 ms and is
    // cut to 100 ms, which is also the value for a zero numerator, where the division is avoided.
    const std::int64_t budget_ns = static_cast<std::int64_t>(std::min(interval_ms, 100.0) * 1000000.0);
    // A unit counts as delivered once its sequence number is gone from pending_. Other pictures
    // coming out first do not end the wait.
    const auto delivered = [&] {
        for (const auto& entry : pending_)
            if (entry.unit.timing.sequence == sequence) return false;
        return true;
    };
    bool expired = false;
    return handle_events_until(core::steady_clock_ns() + budget_ns, delivered, expired, error);
}

// Empties the event queue after a flush. Events from before the flush would otherwise add credits
// the transform no longer honours or announce pictures it has dropped.
void MediaFoundationDecoder::discard_queued_events() {
    if (!event_generator_) return;
    if (waiter_) {
        HRESULT result = S_OK;
        ComPtr<IMFMediaEvent> event;
        // A queued event completes the request at once; none after a short while means none.
        if (!waiter_->wait(20, result, event)) return;
        // The completed request's event is dropped with the waiter. When the wait above runs out
        // instead, the request stays outstanding and next_event picks it up later.
        waiter_.Reset();
    }
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        if (FAILED(event_generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event)) || !event) return;
    }
}

// Prepares the running transform for a new stream with the same configuration. The order is flush,
// discard stale events, then start: the start message makes an asynchronous transform ask for
// input again, and discarding after it would throw those requests away.
bool MediaFoundationDecoder::reset_at_stream_boundary(std::string& error) {
    error.clear();
    if (!streaming_ || !transform_) {
        error = "decoder has no active stream configuration to reset";
        return false;
    }
    pending_.clear();
    if (hresult_failed(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0),
                       "flush decoder at stream boundary", error)) {
        return false;
    }
    discard_queued_events();
    if (hresult_failed(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0),
                       "restart decoder after stream-boundary flush", error)) {
        return false;
    }
    // Old credits died with the flush. New ones are still in the queue and are counted when the
    // next decode polls.
    input_credits_ = 0;
    discontinuity_pending_ = true;
    return true;
}

// Does the same job as reset_at_stream_boundary but cannot fail: it also works without a
// transform, and problems are at most logged. configure uses it as well, to flush the old
// transform before releasing it.
void MediaFoundationDecoder::recover_after_decode_failure() {
    pending_.clear();
    if (transform_) {
        const HRESULT flushed = transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
        // A flushed asynchronous transform asks for no input until it gets a new start message. A
        // synchronous one takes input right after the flush, so it is left alone.
        if (SUCCEEDED(flushed) && event_driven_async_ && streaming_) {
            discard_queued_events();
            const HRESULT restarted = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
            if (FAILED(restarted)) {
                log_.write("error", "decoder_async_restart_after_flush_failed",
                           {{"hresult", hresult_hex(restarted)}});
            }
        }
    }
    input_credits_ = 0;
    discontinuity_pending_ = true;
}

// Replaces a failed event-driven transform by the system one in mid-stream, using the config_
// already stored. error is set on both outcomes, and streaming_ tells them apart.
void MediaFoundationDecoder::runtime_fallback(const std::string& reason, std::string& error) {
    log_.write("warning", "decoder_hardware_mft_runtime_fallback",
               {{"candidate", mft_name_},
                {"reason", reason},
                {"fallback", "Microsoft H.264 Video Decoder MFT with DXVA"},
                {"recovery", "flush_and_request_new_IDR"}});
    // Pending units were given to the old transform, whose pictures will not come any more.
    pending_.clear();
    release_transform();
    low_latency_effective_ = surface_verified_ = output_pool_applied_ = false;
    accepted_inputs_ = process_output_calls_ = need_more_input_results_ = 0;
    delivered_outputs_ = unmatched_inputs_ = max_pending_inputs_ = 0;
    telemetry_.reset();
    std::string fallback_error;
    if (create_system_transform(fallback_error) && start_streaming(fallback_error)) {
        streaming_ = true;
        discontinuity_pending_ = true;
        // Success is still reported as an error text, because the new transform has no reference
        // pictures and can start only at an IDR.
        error =
            "hardware MFT failed (" + reason + "); switched to the DXVA system MFT and requested a new IDR";
        return;
    }
    streaming_ = false;
    error =
        "hardware MFT failed (" + reason + "); DXVA system-MFT fallback also failed (" + fallback_error + ")";
    release_transform();
}

// Lets go of the transform and all that hangs on it, leaving device, configuration and counters
// alone. It can be called with no transform present.
void MediaFoundationDecoder::release_transform() {
    // Asynchronous transforms have to be shut down explicitly to stop their work. This test needs
    // event_driven_async_, so it comes before the flags are cleared.
    if (event_driven_async_ && transform_) {
        ComPtr<IMFShutdown> shutdown;
        if (SUCCEEDED(transform_.As(&shutdown))) shutdown->Shutdown();
    }
    waiter_.Reset();
    event_generator_.Reset();
    transform_.Reset();
    d3d11_aware_ = d3d_manager_attached_ = event_driven_async_ = hardware_mft_ = transform_active_ = false;
    input_credits_ = 0;
    mft_name_.clear();
    mft_clsid_.clear();
}

// Returns the decoder to its state before initialize, and also works when nothing was set up.
// Stream end messages go out while the transform exists, and their results are ignored since it is
// released either way.
void MediaFoundationDecoder::shutdown() {
    streaming_ = false;
    if (transform_) {
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    }
    release_transform();
    initialized_ = false;
    low_latency_effective_ = surface_verified_ = output_pool_applied_ = discontinuity_pending_ = false;
    adapter_.clear();
    adapter_vendor_.clear();
    adapter_vendor_id_.clear();
    adapter_device_id_.clear();
    adapter_luid_.clear();
    hardware_candidates_ = 0;
    accepted_inputs_ = process_output_calls_ = need_more_input_results_ = 0;
    delivered_outputs_ = unmatched_inputs_ = max_pending_inputs_ = 0;
    telemetry_.reset();
    pending_.clear();
    // Released after the transform, which was using the manager, and before the device that the
    // manager was bound to.
    device_manager_.Reset();
    reset_token_ = 0;
    device_.Reset();
    callback_ = nullptr;
}

}  // namespace velmo::windows
