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

constexpr char kSystemTransformName[] = "Microsoft H.264 Video Decoder MFT";

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// The CODECAPI_AVLowLatencyMode property is the MF_LOW_LATENCY GUID.
const GUID& low_latency_guid() {
    return MF_LOW_LATENCY;
}

}  // namespace

DecoderMode read_decoder_mode() {
    wchar_t buffer[kDecoderModeBufferUnits] = {};
    const DWORD length = GetEnvironmentVariableW(L"VELMO_DECODER_MODE", buffer, kDecoderModeBufferUnits);
    const std::size_t usable = length < kDecoderModeBufferUnits ? length : 0;
    return classify_decoder_mode(length,
                                 std::u16string_view(reinterpret_cast<const char16_t*>(buffer), usable));
}

MediaFoundationDecoder::MediaFoundationDecoder(StructuredLog& log, std::shared_ptr<TransformSource> source)
    : log_(log), source_(source ? std::move(source) : platform_transform_source()) {}

bool MediaFoundationDecoder::initialize(ID3D11Device* device, FrameCallback callback, std::string& error) {
    shutdown();
    error.clear();
    if (device == nullptr || !callback) {
        error = "decoder requires a D3D11 device and frame callback";
        return false;
    }
    device_ = device;
    callback_ = std::move(callback);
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
    adapter_vendor_ = adapter_vendor_text(description.VendorId);
    adapter_vendor_id_ = pci_id_text(description.VendorId);
    adapter_device_id_ = pci_id_text(description.DeviceId);
    adapter_luid_ = luid_text(description.AdapterLuid.HighPart, description.AdapterLuid.LowPart);
    if (hresult_failed(MFCreateDXGIDeviceManager(&reset_token_, &device_manager_),
                       "MFCreateDXGIDeviceManager", error)) {
        return fail();
    }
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

void MediaFoundationDecoder::clear_configuration_state() {
    streaming_ = transform_active_ = d3d11_aware_ = d3d_manager_attached_ = false;
    event_driven_async_ = hardware_mft_ = low_latency_effective_ = surface_verified_ = false;
    output_pool_applied_ = false;
    hardware_candidates_ = 0;
    accepted_inputs_ = process_output_calls_ = need_more_input_results_ = 0;
    delivered_outputs_ = unmatched_inputs_ = max_pending_inputs_ = 0;
    telemetry_.reset();
}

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
        if (!hardware_mft_) {
            release_transform();
            return false;
        }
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
    discontinuity_pending_ = true;
    log_path_active();
    log_configured();
    return true;
}

void MediaFoundationDecoder::log_path_active() {
    const std::string candidates = std::to_string(hardware_candidates_);
    log_.write("info", "decoder_path_active",
               {{"phase", "configured_waiting_for_first_output"},
                {"decode_path", hardware_mft_ ? "hardware_vendor_MFT_D3D11_pending_surface_verification"
                                              : "DXVA_D3D11_pending_surface_verification"},
                {"hardware_active", "unconfirmed"},
                {"mft_name", mft_name_},
                {"mft_clsid", mft_clsid_},
                {"mft_classification", mft_classification(hardware_mft_)},
                {"mft_enum_flag_hardware", bool_text(hardware_mft_)},
                {"processing_model", processing_model(event_driven_async_)},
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

bool MediaFoundationDecoder::probe_resolution(std::string& error) {
    error.clear();
    if (exceeds_decoder_limit(config_.width, config_.height)) {
        error = kResolutionLimitText;
        return false;
    }
    ComPtr<ID3D11VideoDevice> video;
    if (hresult_failed(device_.As(&video), "query D3D11 video device for resolution probe", error))
        return false;
    ResolutionCapability capability;
    const UINT profiles = video->GetVideoDecoderProfileCount();
    for (UINT i = 0; i < profiles; ++i) {
        GUID profile{};
        if (FAILED(video->GetVideoDecoderProfile(i, &profile)) ||
            profile != platform::kD3D11DecoderProfileH264VldNoFgt) {
            continue;
        }
        ++capability.h264_profiles;
        BOOL nv12 = FALSE;
        if (FAILED(video->CheckVideoDecoderFormat(&profile, DXGI_FORMAT_NV12, &nv12)) || !nv12) continue;
        D3D11_VIDEO_DECODER_DESC description{profile, config_.width, config_.height, DXGI_FORMAT_NV12};
        UINT configurations = 0;
        if (SUCCEEDED(video->GetVideoDecoderConfigCount(&description, &configurations)) &&
            configurations > 0) {
            capability.configurations += configurations;
            capability.selected_profile = guid_text(profile);
        }
    }
    write_owned(log_, capability.supported() ? "info" : "error", "decoder_resolution_capability",
                resolution_capability_fields(config_.width, config_.height, capability, adapter_));
    if (!capability.supported()) {
        error = no_dxva_configuration_text(config_.width, config_.height);
        return false;
    }
    return true;
}

bool MediaFoundationDecoder::select_transform(std::string& error) {
    error.clear();
    if (read_decoder_mode() == DecoderMode::system) {
        log_.write(
            "info", "decoder_hardware_mft_not_selected",
            {{"reason", "VELMO_DECODER_MODE=system"}, {"fallback", "forced DXVA system-MFT A/B baseline"}});
        return create_system_transform(error);
    }
    std::string reason;
    if (select_hardware_transform(reason)) return true;
    log_.write("info", "decoder_hardware_mft_not_selected",
               {{"reason", reason}, {"fallback", "Microsoft H.264 Video Decoder MFT with DXVA"}});
    error.clear();
    return create_system_transform(error);
}

bool MediaFoundationDecoder::select_hardware_transform(std::string& reason) {
    std::vector<ComPtr<IMFActivate>> activations;
    const HRESULT enumerated = source_->enumerate_hardware(activations);
    if (FAILED(enumerated)) {
        reason = enumeration_failed_text(enumerated);
        log_.write("warning", "decoder_hardware_mft_enumeration_failed",
                   {{"hresult", hresult_hex(enumerated)}});
        return false;
    }
    hardware_candidates_ = static_cast<std::uint32_t>(activations.size());
    log_.write("info", "decoder_hardware_mft_enumeration",
               {{"count", std::to_string(hardware_candidates_)},
                {"selection", "prefer_event_driven_hardware_then_DXVA_fallback"}});

    bool accepted = false;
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
            rejection = activate_failed_text(FAILED(hr) ? hr : E_POINTER);
        } else if (FAILED(transform->GetAttributes(&attributes)) || !attributes) {
            rejection = "GetAttributes failed";
        } else if (FAILED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &value)) || value == 0) {
            rejection = "hardware transform did not report MF_TRANSFORM_ASYNC";
        } else if (FAILED(hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE))) {
            rejection = async_unlock_failed_text(hr);
        } else if (FAILED(hr = transform.As(&events))) {
            rejection = event_generator_unavailable_text(hr);
        } else if (value = 0; FAILED(attributes->GetUINT32(MF_SA_D3D11_AWARE, &value)) || value == 0) {
            rejection = "hardware transform is not D3D11-aware";
        } else if (FAILED(
                       hr = transform->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                                      reinterpret_cast<ULONG_PTR>(device_manager_.Get())))) {
            rejection = set_d3d_manager_failed_text(hr);
        }
        if (rejection.empty()) {
            transform_ = transform;
            event_generator_ = events;
            transform_active_ = d3d11_aware_ = d3d_manager_attached_ = event_driven_async_ = hardware_mft_ =
                true;
            mft_name_ = name;
            mft_clsid_ = clsid;
            accepted = true;
        } else if (activated) {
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
        reason = nothing_selected_reason(hardware_candidates_);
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

bool MediaFoundationDecoder::create_system_transform(std::string& error) {
    event_driven_async_ = false;
    hardware_mft_ = false;
    waiter_.Reset();
    event_generator_.Reset();
    input_credits_ = 0;
    transform_.Reset();
    ComPtr<IMFTransform> transform;
    if (hresult_failed(source_->create_system(transform), "create Media Foundation H.264 decoder", error))
        return false;
    if (!transform) {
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
    if (aware == 0) {
        if (error.empty()) error = "system H.264 decoder is not D3D11-aware";
        return false;
    }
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

bool MediaFoundationDecoder::start_streaming(std::string& error) {
    if (!apply_low_latency("before_media_types", true, error)) return false;
    if (!set_media_types(error)) return false;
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
    input_credits_ = 0;
    return apply_low_latency("stream_started", false, error);
}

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
    if (read.vt == VT_UI4) raw = read.ulVal;
    if (read.vt == VT_BOOL) raw = read.boolVal;
    const std::optional<bool> codec_api = codec_api_low_latency(SUCCEEDED(got), read.vt, raw);
    VariantClear(&read);
    UINT32 attribute_value = 0;
    const std::optional<bool> attribute = SUCCEEDED(attributes->GetUINT32(MF_LOW_LATENCY, &attribute_value))
                                              ? std::optional(attribute_value != 0)
                                              : std::nullopt;
    low_latency_effective_ = codec_api.value_or(false) && attribute.value_or(false);
    const std::string codec_text = optional_bool_string(codec_api),
                      attribute_text = optional_bool_string(attribute);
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
    if (!low_latency_effective_) {
        error = low_latency_failure_text(stage, codec_api, attribute);
        return false;
    }
    return true;
}

bool MediaFoundationDecoder::set_media_types(std::string& error) {
    error.clear();
    ComPtr<IMFMediaType> type;
    if (hresult_failed(MFCreateMediaType(&type), "create H.264 input media type", error)) return false;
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
    request_output_pool();
    if (!select_nv12_output(error)) return false;
    request_output_pool();
    return true;
}

bool MediaFoundationDecoder::select_nv12_output(std::string& error) {
    error.clear();
    for (DWORD index = 0;; ++index) {
        ComPtr<IMFMediaType> type;
        const HRESULT hr = transform_->GetOutputAvailableType(0, index, &type);
        if (hr == MF_E_NO_MORE_TYPES) {
            error = "Media Foundation H.264 decoder did not offer NV12 output";
            return false;
        }
        if (hresult_failed(hr, "enumerate decoder output types", error)) return false;
        GUID subtype{};
        if (type && SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) && subtype == MFVideoFormat_NV12) {
            return !hresult_failed(transform_->SetOutputType(0, type.Get(), 0), "select NV12 decoder output",
                                   error);
        }
    }
}

void MediaFoundationDecoder::request_output_pool() {
    OutputPoolResults results{E_NOINTERFACE, E_NOINTERFACE, E_NOINTERFACE, E_NOINTERFACE};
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

bool MediaFoundationDecoder::report_output_stream(std::string& error) {
    error.clear();
    MFT_OUTPUT_STREAM_INFO info{};
    if (hresult_failed(transform_->GetOutputStreamInfo(0, &info), "get configured decoder output stream info",
                       error)) {
        return false;
    }
    SampleCounts counts;
    const auto read_counts = [&counts](IMFAttributes* store, const char* source) {
        UINT32 value = 0;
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
    if (counts.source == "unavailable") {
        ComPtr<IMFAttributes> attributes;
        if (SUCCEEDED(transform_->GetAttributes(&attributes)) && attributes) {
            read_counts(attributes.Get(), "transform_attributes");
        }
    }
    log_.write("info", "decoder_output_stream",
               {{"stream_flags", stream_flags_text(info.dwFlags)},
                {"provides_samples", bool_text((info.dwFlags & kProvidesSamples) != 0)},
                {"can_provide_samples", bool_text((info.dwFlags & kCanProvideSamples) != 0)},
                {"minimum_output_sample_count", sample_count_text(counts.general)},
                {"minimum_output_sample_count_progressive", sample_count_text(counts.progressive)},
                {"sample_count_source", counts.source}});
    return true;
}

bool MediaFoundationDecoder::build_input_sample(const core::AccessUnit& unit, ComPtr<IMFSample>& sample,
                                                std::string& error) {
    const std::size_t size = unit.payload.size();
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
    if (hresult_failed(buffer->SetCurrentLength(static_cast<DWORD>(size)), "set compressed sample length",
                       error) ||
        hresult_failed(sample->AddBuffer(buffer.Get()), "attach compressed sample buffer", error) ||
        hresult_failed(sample->SetSampleTime(static_cast<LONGLONG>(unit.timing.pts_us * 10)), "set sample PTS",
                       error) ||
        hresult_failed(sample->SetSampleDuration(static_cast<LONGLONG>(
                           sample_duration_100ns(config_.fps_numerator, config_.fps_denominator))),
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

void MediaFoundationDecoder::accept_input(core::AccessUnit unit) {
    discontinuity_pending_ = false;
    pending_.push_back(PendingInput{std::move(unit)});
    ++accepted_inputs_;
    if (pending_.size() <= max_pending_inputs_) return;
    max_pending_inputs_ = pending_.size();
    if (pending_.size() < 2) return;
    const std::string count = std::to_string(pending_.size());
    const std::string duration = milliseconds_text(
        pending_duration_ms(pending_.size(), config_.fps_numerator, config_.fps_denominator));
    log_.write("warning", "decoder_internal_buffer_growth",
               {{"pending_inputs", count},
                {"pending_duration_ms", duration},
                {"processing_model", processing_model(event_driven_async_)},
                {"low_latency_effective", bool_text(low_latency_effective_)},
                {"input_sample_contract", "one_complete_annex_b_picture"}});
}

bool MediaFoundationDecoder::decode(core::AccessUnit unit, std::string& error) {
    error.clear();
    if (!streaming_ || !transform_) {
        error = "decoder has no active stream configuration";
        return false;
    }
    // A transform that accepts and never outputs would hold every payload.
    if (pending_.size() >= kMaxPendingInputs) {
        error = kTooManyPendingText;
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
        hr = transform_->ProcessInput(0, sample.Get(), 0);
    }
    if (hresult_failed(hr, "H.264 ProcessInput", error)) return false;
    accept_input(std::move(unit));
    if (!drain_output(false, needs_more_input, error)) {
        pending_.clear();  // nothing of a failed decode stays behind
        return false;
    }
    return true;
}

bool MediaFoundationDecoder::decode_event_driven(core::AccessUnit unit, IMFSample* sample,
                                                 std::string& error) {
    std::string reason;
    const auto fall_back = [&](const std::string& why) {
        runtime_fallback(why, error);
        return false;
    };
    if (!event_generator_) return fall_back("asynchronous decoder event source is unavailable");
    if (!poll_events(reason)) return fall_back(reason);
    if (input_credits_ == 0 && !wait_for_input_credit(reason)) return fall_back(reason);
    --input_credits_;
    const HRESULT hr = transform_->ProcessInput(0, sample, 0);
    if (hr == MF_E_NOTACCEPTING) {
        return fall_back("asynchronous hardware MFT rejected ProcessInput after METransformNeedInput");
    }
    if (hresult_failed(hr, "H.264 ProcessInput", reason)) return fall_back(reason);
    const std::uint64_t sequence = unit.timing.sequence;
    accept_input(std::move(unit));
    if (!await_picture(sequence, reason)) return fall_back(reason);
    return true;
}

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
        if (wait_ms == 0) return true;
        if (hresult_failed(EventWaiter::begin(event_generator_.Get(), waiter_),
                           "wait for asynchronous decoder event", error)) {
            waiter_.Reset();
            return false;
        }
    }
    HRESULT result = S_OK;
    if (!waiter_->wait(wait_ms, result, event)) return true;  // nothing yet; the request stays outstanding
    waiter_.Reset();
    if (hresult_failed(result, "wait for asynchronous decoder event", error)) return false;
    if (!event) {
        error = "asynchronous decoder returned an empty event";
        return false;
    }
    return true;
}

bool MediaFoundationDecoder::handle_event(IMFMediaEvent* event, std::string& error) {
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    if (hresult_failed(event->GetType(&type), "read asynchronous decoder event type", error) ||
        hresult_failed(event->GetStatus(&status), "read asynchronous decoder event status", error)) {
        return false;
    }
    if (FAILED(status)) {
        error = "asynchronous decoder event reported failure (" + hresult_hex(status) + ")";
        return false;
    }
    switch (type) {
        case METransformNeedInput: {
            UINT32 stream = 1;
            if (FAILED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &stream)) || stream != 0) {
                error = "METransformNeedInput referenced an invalid input stream";
                return false;
            }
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
    const std::int64_t budget_ns = static_cast<std::int64_t>(std::min(interval_ms, 100.0) * 1000000.0);
    const auto delivered = [&] {
        for (const auto& entry : pending_)
            if (entry.unit.timing.sequence == sequence) return false;
        return true;
    };
    bool expired = false;
    return handle_events_until(core::steady_clock_ns() + budget_ns, delivered, expired, error);
}

void MediaFoundationDecoder::discard_queued_events() {
    if (!event_generator_) return;
    if (waiter_) {
        HRESULT result = S_OK;
        ComPtr<IMFMediaEvent> event;
        // A queued event completes the request at once; none after a short while means none.
        if (!waiter_->wait(20, result, event)) return;
        waiter_.Reset();
    }
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        if (FAILED(event_generator_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event)) || !event) return;
    }
}

bool MediaFoundationDecoder::allocate_output_sample(ComPtr<IMFSample>& sample, std::string& error) {
    D3D11_TEXTURE2D_DESC description{};
    description.Width = config_.width;
    description.Height = config_.height;
    description.MipLevels = 1;
    description.ArraySize = 1;
    description.Format = DXGI_FORMAT_NV12;
    description.SampleDesc.Count = 1;
    description.Usage = D3D11_USAGE_DEFAULT;
    description.BindFlags = D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE;
    ComPtr<ID3D11Texture2D> texture;
    if (hresult_failed(device_->CreateTexture2D(&description, nullptr, &texture),
                       "allocate NV12 decoder surface", error)) {
        return false;
    }
    ComPtr<IMFMediaBuffer> buffer;
    if (hresult_failed(MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture.Get(), 0, FALSE, &buffer),
                       "wrap NV12 D3D11 surface", error) ||
        hresult_failed(MFCreateSample(&sample), "create NV12 output sample", error) ||
        hresult_failed(sample->AddBuffer(buffer.Get()), "attach NV12 output surface", error)) {
        return false;
    }
    return true;
}

bool MediaFoundationDecoder::drain_output(bool single_picture, bool& needs_more_input, std::string& error) {
    needs_more_input = false;
    MFT_OUTPUT_STREAM_INFO info{};
    const auto read_info = [&] {
        return !hresult_failed(transform_->GetOutputStreamInfo(0, &info), "get decoder output stream info",
                               error);
    };
    if (!read_info()) return false;
    int empty_answers = 0;
    int stream_changes = 0;
    for (;;) {
        ComPtr<IMFSample> own;
        if ((info.dwFlags & (kProvidesSamples | kCanProvideSamples)) == 0 &&
            !allocate_output_sample(own, error)) {
            return false;
        }
        MFT_OUTPUT_DATA_BUFFER output{};
        output.dwStreamID = 0;
        output.pSample = own.Get();
        DWORD status = 0;
        ++process_output_calls_;
        const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
        const ComPtr<IMFCollection> events = adopt(output.pEvents);  // ours to release, unread
        // A sample the transform allocated is ours to release; our own stays with `own`.
        ComPtr<IMFSample> produced;
        if (output.pSample != nullptr && output.pSample != own.Get()) {
            produced = adopt(output.pSample);
        } else if (output.pSample != nullptr) {
            produced = own;
        }
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
            ++need_more_input_results_;
            needs_more_input = true;
            return true;
        }
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            if (++stream_changes >= kMaxStreamChanges) {
                error = "H.264 ProcessOutput repeatedly reported a stream change";
                return false;
            }
            if (!select_nv12_output(error)) return false;
            request_output_pool();
            if (!apply_low_latency("stream_change", true, error)) return false;
            if (!read_info()) return false;
            continue;
        }
        stream_changes = 0;
        if (hresult_failed(hr, "H.264 ProcessOutput", error)) return false;
        if ((output.dwStatus & 0x300) != 0 || !produced) {
            if (++empty_answers >= kMaxEmptyOutputs) {
                error =
                    "H.264 ProcessOutput repeatedly returned S_OK without a sample or "
                    "MF_E_TRANSFORM_NEED_MORE_INPUT";
                return false;
            }
            if (!read_info()) return false;
            continue;
        }
        const bool transform_provided = produced.Get() != own.Get();
        if (!handle_output(std::move(produced), transform_provided, error)) return false;
        if (single_picture) return true;
        empty_answers = 0;
        if (!read_info()) return false;
    }
}

bool MediaFoundationDecoder::handle_output(ComPtr<IMFSample> sample, bool transform_provided,
                                           std::string& error) {
    if (pending_.empty()) {
        error = "decoder produced a frame without pending input metadata";
        return false;
    }
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFDXGIBuffer> surface;
    ComPtr<ID3D11Texture2D> texture;
    UINT subresource = 0;
    if (hresult_failed(sample->GetBufferByIndex(0, &buffer), "get decoded frame buffer", error) ||
        hresult_failed(buffer.As(&surface), "query decoded D3D11 surface", error) ||
        hresult_failed(surface->GetResource(IID_PPV_ARGS(&texture)), "get decoded NV12 texture", error) ||
        hresult_failed(surface->GetSubresourceIndex(&subresource), "get decoded texture subresource",
                       error)) {
        return false;
    }
    D3D11_TEXTURE2D_DESC description{};
    texture->GetDesc(&description);
    const bool nv12 = description.Format == DXGI_FORMAT_NV12;
    const bool decoder_bind = (description.BindFlags & D3D11_BIND_DECODER) != 0;
    const bool expected_dimensions =
        description.Width >= config_.width && description.Height >= config_.height;
    bool verified = false;
    if (d3d11_aware_ && d3d_manager_attached_) {
        verified = nv12 && decoder_bind && expected_dimensions && (hardware_mft_ || transform_provided);
    }

    // Match the picture to its access unit: no B-frames, so outputs come in input order and an
    // output that skips entries means those inputs will never come out.
    LONGLONG sample_time = 0;
    const HRESULT time_result = sample->GetSampleTime(&sample_time);
    const bool time_known = SUCCEEDED(time_result);
    std::optional<std::size_t> match;
    if (time_known) {
        std::vector<std::uint64_t> times;
        for (const auto& entry : pending_) times.push_back(entry.unit.timing.pts_us);
        match = match_output(times, sample_time);
    }
    const std::string pts_text = time_known ? std::to_string(sample_time) : "unavailable";
    if (match && *match > 0) {
        unmatched_inputs_ += *match;
        log_.write("warning", "decoder_unmatched_inputs_discarded",
                   {{"count", std::to_string(*match)},
                    {"reason", "decoder_output_PTS_skipped_older_no-B-frame_inputs"},
                    {"output_pts_100ns", pts_text}});
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(*match));
    } else if (!match && delivered_outputs_ == 0) {
        log_.write("warning", "decoder_output_timestamp_unmatched",
                   {{"get_sample_time_result", hresult_hex(time_result)},
                    {"output_pts_100ns", pts_text},
                    {"fallback", "oldest_pending_input"}});
    }
    core::AccessUnit unit = std::move(pending_.front().unit);
    pending_.pop_front();
    ++delivered_outputs_;
    const std::int64_t now = core::steady_clock_ns();
    const double latency_ms = static_cast<double>(now - unit.timing.decode_submitted_ns) / 1000000.0;
    const std::string match_index = std::to_string(match.value_or(0));
    const std::string origin_pts = std::to_string(unit.timing.pts_us);
    const std::string pending_now = std::to_string(pending_.size());
    if (delivered_outputs_ == 1) {
        log_.write("info", "decoder_first_output",
                   {{"accepted_inputs_before_output", std::to_string(accepted_inputs_)},
                    {"pending_inputs_after_output", pending_now},
                    {"output_timestamp_matched", bool_text(match.has_value())},
                    {"output_pts_100ns", pts_text},
                    {"origin_pts_us", origin_pts},
                    {"timestamp_match_index", match_index}});
    }
    surface_verified_ = verified;
    if (telemetry_.due(now, delivered_outputs_)) {
        const DecoderIdentity decoder{mft_name_,          mft_clsid_,      hardware_mft_,
                                      event_driven_async_, hardware_candidates_, adapter_,
                                      adapter_vendor_,     adapter_vendor_id_,   adapter_device_id_,
                                      d3d_manager_attached_, low_latency_effective_};
        const OutputObservation output{verified,      transform_provided, nv12,
                                       decoder_bind,  expected_dimensions, description.Width,
                                       description.Height, latency_ms,    pending_.size(),
                                       config_.fps_numerator, config_.fps_denominator, match.has_value(),
                                       pts_text,      unit.timing.pts_us,        match.value_or(0)};
        const DecoderCounters counters{accepted_inputs_, delivered_outputs_, unmatched_inputs_,
                                       process_output_calls_, need_more_input_results_};
        write_owned(log_, decoder_path_level(output), "decoder_path_active",
                    decoder_path_fields(decoder, output, counters));
    }
    if (!verified) {
        error = unverified_surface_text(hardware_mft_, transform_provided, decoder_bind, expected_dimensions);
        return false;
    }
    DecodedFrame frame;
    frame.sample = std::move(sample);
    frame.texture = std::move(texture);
    frame.subresource = subresource;
    frame.width = config_.width;
    frame.height = config_.height;
    frame.fps_numerator = config_.fps_numerator;
    frame.fps_denominator = config_.fps_denominator;
    frame.timing = unit.timing;
    frame.timing.decoded_ns = now;
    frame.config_generation = unit.config_generation;
    frame.keyframe = unit.keyframe;
    frame.rotation = unit.rotation;
    frame.mirrored = unit.mirrored;
    frame.payload = std::move(unit.payload);
    frame.pending_inputs = pending_.size();
    frame.hardware_mft = hardware_mft_;
    frame.decode_path = hardware_mft_ ? DecodePath::hardware_async_mft : DecodePath::system_mft_dxva;
    callback_(std::move(frame));
    return true;
}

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
    input_credits_ = 0;
    discontinuity_pending_ = true;
    return true;
}

void MediaFoundationDecoder::recover_after_decode_failure() {
    pending_.clear();
    if (transform_) {
        const HRESULT flushed = transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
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

void MediaFoundationDecoder::runtime_fallback(const std::string& reason, std::string& error) {
    log_.write("warning", "decoder_hardware_mft_runtime_fallback",
               {{"candidate", mft_name_},
                {"reason", reason},
                {"fallback", "Microsoft H.264 Video Decoder MFT with DXVA"},
                {"recovery", "flush_and_request_new_IDR"}});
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
        error =
            "hardware MFT failed (" + reason + "); switched to the DXVA system MFT and requested a new IDR";
        return;
    }
    streaming_ = false;
    error =
        "hardware MFT failed (" + reason + "); DXVA system-MFT fallback also failed (" + fallback_error + ")";
    release_transform();
}

void MediaFoundationDecoder::release_transform() {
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
    device_manager_.Reset();
    reset_token_ = 0;
    device_.Reset();
    callback_ = nullptr;
}

}  // namespace velmo::windows
