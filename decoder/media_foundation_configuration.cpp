// MediaFoundationDecoder, its configuration for a stream: the resolution probe, the choice of
// transform, low latency, the media types and the output pool.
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

namespace {

// The CODECAPI_AVLowLatencyMode property is the MF_LOW_LATENCY GUID.
const GUID& low_latency_guid() {
    return MF_LOW_LATENCY;
}

}  // namespace

// Asks the D3D11 device whether it can decode H.264 to NV12 at the configured size, before a
// transform is created. It reads config_, so configure has to store the new stream settings first.
bool MediaFoundationDecoder::probe_resolution(std::string& error) {
    error.clear();
    // The size limit is tested first because it needs no device query and has its own error text.
    if (decoder::exceeds_decoder_limit(config_.width, config_.height)) {
        error = decoder::kResolutionLimitText;
        return false;
    }
    ComPtr<ID3D11VideoDevice> video;
    if (hresult_failed(device_.As(&video), "query D3D11 video device for resolution probe", error))
        return false;
    decoder::ResolutionCapability capability;
    const UINT profiles = video->GetVideoDecoderProfileCount();
    for (UINT i = 0; i < profiles; ++i) {
        // A profile that cannot be read is passed over like one of another codec, so one bad entry
        // does not end the probe.
        GUID profile{};
        if (FAILED(video->GetVideoDecoderProfile(i, &profile)) ||
            profile != platform::kD3D11DecoderProfileH264VldNoFgt) {
            continue;
        }
        // Counted before the NV12 and size checks, so the log can tell a device without this H.264
        // profile from one that has it but offers no configuration for the size.
        ++capability.h264_profiles;
        BOOL nv12 = FALSE;
        if (FAILED(video->CheckVideoDecoderFormat(&profile, DXGI_FORMAT_NV12, &nv12)) || !nv12) continue;
        D3D11_VIDEO_DECODER_DESC description{profile, config_.width, config_.height, DXGI_FORMAT_NV12};
        UINT configurations = 0;
        if (SUCCEEDED(video->GetVideoDecoderConfigCount(&description, &configurations)) &&
            configurations > 0) {
            // Configuration counts add up over matching profiles, while selected_profile keeps the
            // last one that had any. A failed count query adds nothing.
            capability.configurations += configurations;
            capability.selected_profile = guid_text(profile);
        }
    }
    // Written before the verdict is acted on, so a refused size leaves the same record as an
    // accepted one, at error level.
    write_owned(log_, capability.supported() ? "info" : "error", "decoder_resolution_capability",
                decoder::resolution_capability_fields(config_.width, config_.height, capability, adapter_));
    if (!capability.supported()) {
        error = decoder::no_dxva_configuration_text(config_.width, config_.height);
        return false;
    }
    return true;
}

// Picks the transform and attaches it to the device, leaving media types and streaming to
// start_streaming. Hardware is tried first unless the environment forces the system decoder;
// finding no usable hardware transform is an ordinary outcome, not an error.
bool MediaFoundationDecoder::select_transform(std::string& error) {
    error.clear();
    if (read_decoder_mode() == decoder::DecoderMode::system) {
        log_.write(
            "info", "decoder_hardware_mft_not_selected",
            {{"reason", "VELMO_DECODER_MODE=system"}, {"fallback", "forced DXVA system-MFT A/B baseline"}});
        return create_system_transform(error);
    }
    // The hardware attempt reports into its own string, so its rejection ends up in the log and
    // does not appear as the error of a configuration that then succeeds with the system
    // transform.
    std::string reason;
    if (select_hardware_transform(reason)) return true;
    log_.write("info", "decoder_hardware_mft_not_selected",
               {{"reason", reason}, {"fallback", "Microsoft H.264 Video Decoder MFT with DXVA"}});
    error.clear();
    return create_system_transform(error);
}

// Goes through the enumerated hardware transforms in order and keeps the first that passes all
// tests. False means none was usable, with the cause in reason; the decoder's transform members
// are then unchanged apart from the candidate count.
bool MediaFoundationDecoder::select_hardware_transform(std::string& reason) {
    std::vector<ComPtr<IMFActivate>> activations;
    const HRESULT enumerated = source_->enumerate_hardware(activations);
    if (FAILED(enumerated)) {
        reason = decoder::enumeration_failed_text(enumerated);
        log_.write("warning", "decoder_hardware_mft_enumeration_failed",
                   {{"hresult", hresult_hex(enumerated)}});
        return false;
    }
    // Counts what was enumerated, null activations included. The value outlives this method,
    // because create_system_transform and log_path_active report it too.
    hardware_candidates_ = static_cast<std::uint32_t>(activations.size());
    log_.write("info", "decoder_hardware_mft_enumeration",
               {{"count", std::to_string(hardware_candidates_)},
                {"selection", "prefer_event_driven_hardware_then_DXVA_fallback"}});

    bool accepted = false;
    // The accepted flag in the loop condition ends the search, so candidates after the chosen one
    // are neither activated nor logged.
    for (std::size_t index = 0; index < activations.size() && !accepted; ++index) {
        IMFActivate* activation = activations[index].Get();
        const std::string index_text = std::to_string(index);
        if (activation == nullptr) {
            log_.write("warning", "decoder_hardware_mft_candidate",
                       {{"index", index_text},
                        {"name", "<null activation>"},
                        {"selected", "false"},
                        {"rejection", "MFTEnumEx returned a null activation"}});
            continue;
        }
        std::string name = "<unnamed>";
        wchar_t* friendly = nullptr;
        UINT32 length = 0;
        const HRESULT named = activation->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &friendly, &length);
        // Takes ownership of the string before the result is looked at, so it is freed on each
        // path out of this iteration. The name is for the log; a candidate without one can still
        // be chosen.
        const UniqueTaskMemory<wchar_t> owned_name(friendly);
        if (SUCCEEDED(named) && friendly != nullptr) name = utf8_from_wide(std::wstring_view(friendly, length));
        std::string clsid = "unavailable";
        GUID class_id{};
        if (SUCCEEDED(activation->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &class_id)))
            clsid = guid_text(class_id);

        // The acceptance tests, in order; the first that fails names the rejection.
        ComPtr<IMFTransform> transform;
        ComPtr<IMFAttributes> attributes;
        ComPtr<IMFMediaEventGenerator> events;
        std::string rejection;
        HRESULT hr = activation->ActivateObject(IID_PPV_ARGS(&transform));
        const bool activated = SUCCEEDED(hr) && transform;
        UINT32 value = 0;
        if (!activated) {
            // Activation can report success and still give no object. That case has no failing
            // code of its own, so E_POINTER stands in: hr S_OK with a null transform is reported
            // as E_POINTER, while a failing hr is reported as it is.
            rejection = decoder::activate_failed_text(FAILED(hr) ? hr : E_POINTER);
        } else if (FAILED(transform->GetAttributes(&attributes)) || !attributes) {
            rejection = "GetAttributes failed";
        } else if (FAILED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &value)) || value == 0) {
            rejection = "hardware transform did not report MF_TRANSFORM_ASYNC";
        } else if (FAILED(hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE))) {
            // An asynchronous transform stays locked until the client sets this attribute and
            // refuses most other calls before that. The unlock therefore comes ahead of the event
            // generator query and the device manager message.
            rejection = decoder::async_unlock_failed_text(hr);
        } else if (FAILED(hr = transform.As(&events))) {
            rejection = decoder::event_generator_unavailable_text(hr);
        } else if (value = 0; FAILED(attributes->GetUINT32(MF_SA_D3D11_AWARE, &value)) || value == 0) {
            // value is set back to zero in this condition because the MF_TRANSFORM_ASYNC test left
            // a nonzero number in it, which must not pass for D3D11 awareness.
            rejection = "hardware transform is not D3D11-aware";
        } else if (FAILED(
                       hr = transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                                      reinterpret_cast<ULONG_PTR>(device_manager_.Get())))) {
            rejection = decoder::set_d3d_manager_failed_text(hr);
        }
        // Members are written here, after the last test, so a rejected candidate leaves nothing
        // behind in the decoder. The five flags change together: from here on decode takes the
        // event-driven path and release_transform knows it must shut the transform down.
        if (rejection.empty()) {
            transform_ = transform;
            event_generator_ = events;
            transform_active_ = d3d11_aware_ = d3d_manager_attached_ = event_driven_async_ = hardware_mft_ =
                true;
            mft_name_ = name;
            mft_clsid_ = clsid;
            accepted = true;
        } else if (activated) {
            // Undoes ActivateObject for a candidate that was created and then rejected. Without a
            // successful activation there is nothing to shut down.
            activation->ShutdownObject();
        }
        log_.write(accepted ? "info" : "warning", "decoder_hardware_mft_candidate",
                   {{"index", index_text},
                    {"name", name},
                    {"clsid", clsid},
                    {"processing_model", "hardware_async"},
                    {"selected", bool_text(accepted)},
                    {"rejection", accepted ? std::string_view("none") : std::string_view(rejection)}});
    }
    activations.clear();
    if (!accepted) {
        // Replaces the individual rejections, which are already in the log, with one summary built
        // from the candidate count.
        reason = decoder::nothing_selected_reason(hardware_candidates_);
        return false;
    }
    log_.write("info", "decoder_transform_selected",
               {{"transform", mft_name_},
                {"clsid", mft_clsid_},
                {"selection", "MFTEnumEx_MFT_ENUM_FLAG_HARDWARE"},
                {"mft_classification", "asynchronous_registered_hardware_MFT"},
                {"mft_enum_flag_hardware", "true"},
                {"processing_model", "METransformNeedInput_HaveOutput"},
                {"d3d11_aware", "true"},
                {"d3d_manager_attached", "true"},
                {"adapter", adapter_},
                {"adapter_vendor", adapter_vendor_}});
    return true;
}

// Builds the synchronous system decoder with DXVA. It serves as first choice, as fallback during
// configure and as fallback in the middle of a stream, so it begins by clearing what an
// event-driven transform may have left. On failure some members can already be set; the callers
// follow up with release_transform or a new configure.
bool MediaFoundationDecoder::create_system_transform(std::string& error) {
    event_driven_async_ = false;
    hardware_mft_ = false;
    // The outstanding request belongs to the old event queue. If it were kept, next_event would go
    // on waiting for events of a transform that is no longer used.
    waiter_.Reset();
    event_generator_.Reset();
    input_credits_ = 0;
    transform_.Reset();
    ComPtr<IMFTransform> transform;
    if (hresult_failed(source_->create_system(transform), "create Media Foundation H.264 decoder", error))
        return false;
    if (!transform) {
        // Success without an object is passed through the same helper as a real failure, so the
        // error text has the same form in both cases.
        hresult_failed(E_POINTER, "create Media Foundation H.264 decoder", error);
        return false;
    }
    ComPtr<IMFAttributes> attributes;
    if (hresult_failed(transform->GetAttributes(&attributes), "get decoder attributes", error)) return false;
    UINT32 aware = 0;
    if (hresult_failed(attributes->GetUINT32(MF_SA_D3D11_AWARE, &aware), "query decoder D3D11 awareness",
                       error)) {
        return false;
    }
    // Without D3D11 awareness the transform could not take the device manager, and output in D3D11
    // textures is what this path is built on, so there is no software fallback from here.
    if (aware == 0) {
        if (error.empty()) error = "system H.264 decoder is not D3D11-aware";
        return false;
    }
    // The state is recorded step by step: aware before the attach, attached and active after it.
    // The low-latency log prints these flags as they stand.
    d3d11_aware_ = true;
    transform_ = transform;
    if (hresult_failed(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                                  reinterpret_cast<ULONG_PTR>(device_manager_.Get())),
                       "attach D3D11 device manager", error)) {
        return false;
    }
    d3d_manager_attached_ = true;
    transform_active_ = true;
    mft_name_ = kSystemTransformName;
    mft_clsid_ = guid_text(CLSID_CMSH264DecoderMFT);
    const std::string candidates = std::to_string(hardware_candidates_);
    log_.write("info", "decoder_transform_selected",
               {{"transform", mft_name_},
                {"clsid", mft_clsid_},
                {"selection", "CoCreateInstance"},
                {"mft_classification", "synchronous_system_MFT_DXVA_assisted"},
                {"mft_enum_flag_hardware", "false"},
                {"registered_hardware_mft_candidates", candidates},
                {"hardware_mft_note", "MFT_ENUM_FLAG_HARDWARE candidates are async; DXVA uses D3D manager"},
                {"d3d11_aware", "true"},
                {"d3d_manager_attached", "true"},
                {"adapter", adapter_},
                {"adapter_vendor", adapter_vendor_}});
    return true;
}

// Takes a selected transform to the point where it accepts input. The order matters: low latency
// is set before the types are negotiated, the types come before the stream is described, and the
// streaming messages come last. It works for both kinds of transform, and configure and
// runtime_fallback call it again after a switch.
bool MediaFoundationDecoder::start_streaming(std::string& error) {
    if (!apply_low_latency("before_media_types", true, error)) return false;
    if (!set_media_types(error)) return false;
    // Written and read back a second time, so that the check covers the transform as it stands
    // after type negotiation.
    if (!apply_low_latency("after_media_types", true, error)) return false;
    if (!report_output_stream(error)) return false;
    if (hresult_failed(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0),
                       "MFT begin streaming", error)) {
        return false;
    }
    if (hresult_failed(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0),
                       "MFT start of stream", error)) {
        return false;
    }
    // Credits are added when handle_event takes a METransformNeedInput event. Requests raised by
    // the start message are still in the queue at this point, so zeroing the counter does not lose
    // them.
    input_credits_ = 0;
    // The last pass reads without writing: it confirms that the mode survived the start of the
    // stream. A failure here fails the whole start.
    return apply_low_latency("stream_started", false, error);
}

// Sets low latency through both the attribute store and ICodecAPI, then reads both back, because a
// successful set does not prove that the value took effect. With write_values false it is a check
// alone. A transform lacking either interface is refused.
bool MediaFoundationDecoder::apply_low_latency(const char* stage, bool write_values, std::string& error) {
    error.clear();
    ComPtr<IMFAttributes> attributes;
    HRESULT hr = transform_->GetAttributes(&attributes);
    if (SUCCEEDED(hr) && !attributes) hr = E_NOINTERFACE;
    if (hresult_failed(hr, "get decoder attributes for low-latency configuration", error)) return false;
    if (write_values &&
        hresult_failed(attributes->SetUINT32(MF_LOW_LATENCY, TRUE), "set transform MF_LOW_LATENCY", error)) {
        return false;
    }
    ComPtr<ICodecAPI> codec;
    hr = transform_.As(&codec);
    if (FAILED(hr)) {
        error = "H.264 decoder does not expose ICodecAPI (" + hresult_hex(hr) + ")";
        return false;
    }
    if (write_values) {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_UI4;
        value.ulVal = 1;
        if (hresult_failed(codec->SetValue(&low_latency_guid(), &value), "enable decoder low-latency mode",
                           error)) {
            return false;
        }
    }
    VARIANT read;
    VariantInit(&read);
    const HRESULT got = codec->GetValue(&low_latency_guid(), &read);
    std::int64_t raw = 0;
    // The property may come back as a number or a boolean. A true VT_BOOL is -1 and a set VT_UI4
    // is 1, so both give a nonzero raw; other types leave it at 0, and the type is passed along
    // for the helper to judge.
    if (read.vt == VT_UI4) raw = read.ulVal;
    if (read.vt == VT_BOOL) raw = read.boolVal;
    const std::optional<bool> codec_api = decoder::codec_api_low_latency(SUCCEEDED(got), read.vt, raw);
    VariantClear(&read);
    UINT32 attribute_value = 0;
    // An unreadable attribute stays distinct from one that reads false, so the log and the error
    // text can say which it was.
    const std::optional<bool> attribute = SUCCEEDED(attributes->GetUINT32(MF_LOW_LATENCY, &attribute_value))
                                              ? std::optional(attribute_value != 0)
                                              : std::nullopt;
    // Both routes must confirm the mode, and an unknown answer counts as no. For example,
    // codec_api true with an attribute that could not be read gives true && false, which is false.
    low_latency_effective_ = codec_api.value_or(false) && attribute.value_or(false);
    const std::string codec_text = decoder::optional_bool_string(codec_api),
                      attribute_text = decoder::optional_bool_string(attribute);
    log_.write(low_latency_effective_ ? "info" : "error", "decoder_low_latency_probe",
               {{"stage", stage},
                {"values_written", bool_text(write_values)},
                {"codec_api_effective", codec_text},
                {"mf_low_latency_attribute", attribute_text},
                {"dxva_activation", "MFT_MESSAGE_SET_D3D_MANAGER"},
                {"codecapi_acceleration_property", "not_used_no_effect_for_IMFTransform"},
                {"d3d11_aware", bool_text(d3d11_aware_)},
                {"d3d_manager_attached", bool_text(d3d_manager_attached_)},
                {"mode", "enforced"}});
    // Missing low latency is treated as a failure, not a warning. For a hardware candidate this
    // makes configure move on to the system transform; for the system transform configuration ends
    // here.
    if (!low_latency_effective_) {
        error = decoder::low_latency_failure_text(stage, codec_api, attribute);
        return false;
    }
    return true;
}

// Describes the compressed stream to the transform, then picks the output format. Input has to be
// set first, because a decoder derives the output types it offers from the input type.
bool MediaFoundationDecoder::set_media_types(std::string& error) {
    error.clear();
    ComPtr<IMFMediaType> type;
    if (hresult_failed(MFCreateMediaType(&type), "create H.264 input media type", error)) return false;
    // The chain stops at the first attribute that fails, and error then names that step. The
    // parameter sets go in as the sequence header, so the transform knows the stream's SPS and PPS
    // before the first picture arrives.
    if (hresult_failed(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "set input major type", error) ||
        hresult_failed(type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264), "set complete-picture H.264 subtype",
                       error) ||
        hresult_failed(MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, config_.width, config_.height),
                       "set input frame size", error) ||
        hresult_failed(
            MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, config_.fps_numerator, config_.fps_denominator),
            "set input frame rate", error) ||
        hresult_failed(MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1), "set pixel aspect",
                       error) ||
        hresult_failed(type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive),
                       "set progressive input", error) ||
        hresult_failed(type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, config_.parameter_sets.data(),
                                     static_cast<UINT32>(config_.parameter_sets.size())),
                       "set SPS/PPS sequence header", error)) {
        return false;
    }
    if (hresult_failed(transform_->SetInputType(0, type.Get(), 0), "set decoder input type", error))
        return false;
    // The pool size is requested on both sides of the output type selection. One successful
    // request is enough for output_pool_applied_, since a later refusal does not clear it.
    request_output_pool();
    if (!select_nv12_output(error)) return false;
    request_output_pool();
    return true;
}

// Walks the offered output types by index and selects the first NV12 one. The loop has no bound of
// its own; it ends with a match, with the end of the list or with another failure.
bool MediaFoundationDecoder::select_nv12_output(std::string& error) {
    error.clear();
    for (DWORD index = 0;; ++index) {
        ComPtr<IMFMediaType> type;
        const HRESULT hr = transform_->GetOutputAvailableType(0, index, &type);
        // The end of the list is the normal way for the enumeration to finish, so it gets a text
        // saying what was missing instead of a bare HRESULT.
        if (hr == MF_E_NO_MORE_TYPES) {
            error = "Media Foundation H.264 decoder did not offer NV12 output";
            return false;
        }
        if (hresult_failed(hr, "enumerate decoder output types", error)) return false;
        GUID subtype{};
        if (type && SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) {
            // A refused NV12 type ends the search; later entries are not tried.
            return !hresult_failed(transform_->SetOutputType(0, type.Get(), 0), "select NV12 decoder output",
                                   error);
        }
    }
}

// Asks for a minimum of one output sample, on the transform and on its output stream, to keep few
// pictures held back. Support for these attributes varies, so refusals are logged and do not stop
// the configuration.
void MediaFoundationDecoder::request_output_pool() {
    // Starting from E_NOINTERFACE makes a store that could not be reached show up as a failure in
    // the log, not as a success.
    decoder::OutputPoolResults results{E_NOINTERFACE, E_NOINTERFACE, E_NOINTERFACE, E_NOINTERFACE};
    ComPtr<IMFAttributes> attributes;
    if (SUCCEEDED(transform_->GetAttributes(&attributes)) && attributes) {
        results.transform_general = attributes->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 1);
        results.transform_progressive =
            attributes->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT_PROGRESSIVE, 1);
    }
    ComPtr<IMFAttributes> stream;
    const HRESULT hr = transform_->GetOutputStreamAttributes(0, &stream);
    if (SUCCEEDED(hr) && stream) {
        results.stream_general = stream->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, 1);
        results.stream_progressive = stream->SetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT_PROGRESSIVE, 1);
    } else {
        // The failed query's own code is reported for both stream values. A query that succeeded
        // with a null store has no such code, hence E_NOINTERFACE.
        results.stream_general = results.stream_progressive = FAILED(hr) ? hr : E_NOINTERFACE;
    }
    const bool applied = results.applied();
    if (applied) output_pool_applied_ = true;
    log_.write(applied ? "info" : "warning", "decoder_output_pool_request",
               {{"requested_general_samples", "1"},
                {"requested_progressive_samples", "1"},
                {"transform_general_result", hresult_hex(results.transform_general)},
                {"transform_progressive_result", hresult_hex(results.transform_progressive)},
                {"stream_general_result", hresult_hex(results.stream_general)},
                {"stream_progressive_result", hresult_hex(results.stream_progressive)},
                {"status", applied ? "applied" : "unsupported"}});
}

// Logs how the configured transform hands out samples. Failing to read the stream info is an
// error, but missing sample counts are not, since they are used for the log alone.
bool MediaFoundationDecoder::report_output_stream(std::string& error) {
    error.clear();
    MFT_OUTPUT_STREAM_INFO info{};
    if (hresult_failed(transform_->GetOutputStreamInfo(0, &info), "get configured decoder output stream info",
                       error)) {
        return false;
    }
    decoder::SampleCounts counts;
    const auto read_counts = [&counts](IMFAttributes* store, const char* source) {
        UINT32 value = 0;
        // A count that is present and zero is kept as zero, which differs from a count that could
        // not be read. Either of the two reads is enough to name the source.
        if (SUCCEEDED(store->GetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, &value))) {
            counts.general = value;
            counts.source = source;
        }
        if (SUCCEEDED(store->GetUINT32(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT_PROGRESSIVE, &value))) {
            counts.progressive = value;
            counts.source = source;
        }
    };
    ComPtr<IMFAttributes> stream;
    if (SUCCEEDED(transform_->GetOutputStreamAttributes(0, &stream)) && stream) {
        read_counts(stream.Get(), "output_stream_attributes");
    }
    // The transform's attributes are consulted when the stream gave neither count. The two stores
    // are not mixed, so the logged source holds for both numbers.
    if (counts.source == "unavailable") {
        ComPtr<IMFAttributes> attributes;
        if (SUCCEEDED(transform_->GetAttributes(&attributes)) && attributes) {
            read_counts(attributes.Get(), "transform_attributes");
        }
    }
    log_.write("info", "decoder_output_stream",
               {{"stream_flags", decoder::stream_flags_text(info.dwFlags)},
                {"provides_samples", bool_text((info.dwFlags & decoder::kProvidesSamples) != 0)},
                {"can_provide_samples", bool_text((info.dwFlags & decoder::kCanProvideSamples) != 0)},
                {"minimum_output_sample_count", decoder::sample_count_text(counts.general)},
                {"minimum_output_sample_count_progressive", decoder::sample_count_text(counts.progressive)},
                {"sample_count_source", counts.source}});
    return true;
}

}  // namespace velmo::windows
