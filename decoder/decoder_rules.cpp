/*
 * Stateless helpers that turn raw values from the decoder set-up and decode loop into decisions,
 * numbers and diagnostic texts. Platform results arrive as plain integers, so nothing here calls
 * Media Foundation or Direct3D. Values that could not be read stay an empty optional and are
 * printed as unknown or unavailable, which keeps them apart from a real false or zero. The failure
 * texts build on the smaller formatters, so a change to one of those shows up in several messages.
 */
#include "decoder/decoder_rules.h"

#include <cstdio>

namespace velmo::decoder {

std::string_view decode_path_text(DecodePath path) {
    switch (path) {
        case DecodePath::system_mft_dxva:
            return "system_MFT_DXVA";
        case DecodePath::hardware_async_mft:
            return "registered_hardware_async_MFT";
        case DecodePath::nvdec:
            return "NVDEC_CUDA_D3D11";
    }
    // Reached only by a number outside the enumerators. With no default label in the switch, a
    // compiler can warn when a new path has no text.
    return "unknown";
}

// With 32 units the longest accepted value has 31, since a returned length of 32 or more means it
// did not fit. The comparison with the buffer's own size covers a view shorter than the reported
// length.
DecoderMode classify_decoder_mode(std::uint32_t returned_length, std::u16string_view buffer) {
    // Only a value that fits with its terminator counts; longer ones report the size they need.
    if (returned_length == 0 || returned_length >= kDecoderModeBufferUnits ||
        returned_length > buffer.size()) {
        return DecoderMode::unset;
    }
    // Cuts off whatever follows the value in the buffer. The comparisons below are exact and
    // case-sensitive, so "System" counts as other.
    const std::u16string_view value = buffer.substr(0, returned_length);
    if (value == u"system") return DecoderMode::system;
    if (value == u"nvdec") return DecoderMode::nvdec;
    return DecoderMode::other;
}

std::string adapter_vendor_text(std::uint32_t vendor_id) {
    switch (vendor_id) {
        case 0x1002:
            return "AMD";
        case 0x10DE:
            return "NVIDIA";
        case 0x1414:
            return "Microsoft";
        case 0x5143:
            return "Qualcomm";
        case 0x8086:
            return "Intel";
        default:
            return "unknown";
    }
}

// The width of four is a minimum, not a limit: 0x2 gives "0x0002" and 0x12345 gives "0x12345". The
// longest result is ten characters, which fits the array.
std::string pci_id_text(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(id));
    return text;
}

// The high part goes through an unsigned type, so -1 prints as FFFFFFFF and not with a minus sign.
// Only the low part is padded: high 0 and low 0x1A2B give "0:00001A2B".
std::string luid_text(std::int32_t high, std::uint32_t low) {
    char text[32];
    std::snprintf(text, sizeof text, "%X:%08X", static_cast<unsigned>(static_cast<std::uint32_t>(high)),
                  static_cast<unsigned>(low));
    return text;
}

// Each side is compared with its own limit and the limits are inclusive. 4096x2304 passes, but the
// same picture upright, 2304x4096, exceeds the height.
bool exceeds_decoder_limit(std::uint32_t width, std::uint32_t height) {
    return width > kMaxDecodeWidth || height > kMaxDecodeHeight;
}

std::string no_dxva_configuration_text(std::uint32_t width, std::uint32_t height) {
    return "GPU/driver does not expose an NV12 H.264 DXVA configuration for " + std::to_string(width) + "x" +
           std::to_string(height) + "; software fallback is disabled for Velmo low latency";
}

std::vector<std::pair<std::string, std::string>> resolution_capability_fields(
    std::uint32_t width, std::uint32_t height, const ResolutionCapability& capability,
    std::string_view adapter) {
    // Support follows the configuration count, not the profile count: three profiles with no
    // configurations still report false. The adapter view is copied into a string, so the fields
    // may outlive it.
    return {
        {"width", std::to_string(width)},
        {"height", std::to_string(height)},
        {"output_format", "NV12"},
        {"hardware_supported", capability.supported() ? "true" : "false"},
        {"h264_profiles", std::to_string(capability.h264_profiles)},
        {"decoder_configurations", std::to_string(capability.configurations)},
        {"selected_profile", capability.selected_profile},
        {"adapter", std::string(adapter)},
        {"software_fallback", "disabled"},
    };
}

std::optional<bool> codec_api_low_latency(bool call_succeeded, std::uint16_t variant_type,
                                          std::int64_t value) {
    // Tested first because the type and value mean nothing after a failed call.
    if (!call_succeeded) return std::nullopt;
    if (variant_type == kVariantUi4) return value != 0;
    // The caller must sign-extend the 16-bit variant value: VARIANT_TRUE passed as 65535 would
    // come out as false.
    if (variant_type == kVariantBool) return value == -1;  // VARIANT_TRUE; any other "true" is not
    return std::nullopt;
}

std::string optional_bool_string(std::optional<bool> value) {
    if (!value) return "unknown";
    return *value ? "true" : "false";
}

std::string low_latency_failure_text(std::string_view stage, std::optional<bool> codec_api,
                                     std::optional<bool> attribute) {
    return "Media Foundation H.264 decoder did not retain low-latency mode at " + std::string(stage) +
           " (ICodecAPI=" + optional_bool_string(codec_api) +
           ", MF_LOW_LATENCY=" + optional_bool_string(attribute) + ")";
}

// An HRESULT is a success when it is not negative, so S_FALSE (1) counts as well as S_OK. One
// accepted request out of the four is enough.
bool OutputPoolResults::applied() const {
    return transform_general >= 0 || transform_progressive >= 0 || stream_general >= 0 ||
           stream_progressive >= 0;
}

std::string stream_flags_text(std::uint32_t flags) {
    return pci_id_text(flags);  // the same form: 0x and at least four digits
}

std::string sample_count_text(std::optional<std::uint32_t> count) {
    return count ? std::to_string(*count) : "unavailable";
}

std::string_view mft_classification(bool hardware_mft) {
    return hardware_mft ? "asynchronous_registered_hardware_MFT" : "synchronous_system_MFT_DXVA_assisted";
}

std::string_view processing_model(bool event_driven_async) {
    return event_driven_async ? "event_driven_async" : "synchronous";
}

std::string activate_failed_text(std::int32_t hr) {
    return "ActivateObject failed (" + hresult_text(hr) + ")";
}

std::string async_unlock_failed_text(std::int32_t hr) {
    return "MF_TRANSFORM_ASYNC_UNLOCK failed (" + hresult_text(hr) + ")";
}

std::string event_generator_unavailable_text(std::int32_t hr) {
    return "IMFMediaEventGenerator unavailable (" + hresult_text(hr) + ")";
}

std::string set_d3d_manager_failed_text(std::int32_t hr) {
    return "MFT_MESSAGE_SET_D3D_MANAGER failed (" + hresult_text(hr) + ")";
}

std::string enumeration_failed_text(std::int32_t hr) {
    return "MFTEnumEx(MFT_ENUM_FLAG_HARDWARE) failed (" + hresult_text(hr) + ")";
}

// Separates two cases with different causes: candidates were found but each was turned down, or
// the enumeration returned none.
std::string nothing_selected_reason(std::uint32_t candidates) {
    return candidates > 0 ? "no registered hardware MFT met the async D3D11 contract"
                          : "no registered H.264 hardware MFT was returned";
}

std::uint64_t sample_duration_100ns(std::uint32_t fps_numerator, std::uint32_t fps_denominator) {
    if (fps_numerator == 0) return 0;  // the configuration never allows it
    // Widening the denominator first keeps the product from wrapping at 32 bits. At 30000/1001 it
    // is 10010000000, already past that range, and the result is 333666.
    return std::uint64_t{fps_denominator} * 10000000u / fps_numerator;
}

// Returns an index into the caller's list, or nothing when no entry matches. There is no
// tolerance: 33333 microseconds matches a sample time of 333330 but not 333333. With duplicate
// timestamps the earliest entry wins, so the caller has to remove matched entries for the next one
// to be found.
std::optional<std::size_t> match_output(const std::vector<std::uint64_t>& pending_pts_us,
                                        std::int64_t sample_time) {
    for (std::size_t i = 0; i < pending_pts_us.size(); ++i) {
        if (static_cast<std::int64_t>(pending_pts_us[i] * 10) == sample_time) return i;
    }
    return std::nullopt;
}

double pending_duration_ms(std::size_t pending, std::uint32_t fps_numerator, std::uint32_t fps_denominator) {
    if (fps_numerator == 0) return 0;
    // The cast makes the whole expression floating point, so fractions survive: 3 inputs at 30/1
    // give 100 ms, and 1 input gives about 33.33.
    return static_cast<double>(pending) * 1000.0 * fps_denominator / fps_numerator;
}

// Prints the four checks separately, so the message shows which one failed and not just that the
// surface was refused.
std::string unverified_surface_text(bool hardware_mft, bool transform_provided, bool decoder_bind,
                                    bool expected_dimensions) {
    const auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("H.264 decoder did not produce a hardware-backed NV12 D3D11 surface (hardware_mft=") +
           b(hardware_mft) + ", transform_provided=" + b(transform_provided) +
           ", decoder_bind=" + b(decoder_bind) + ", expected_dimensions=" + b(expected_dimensions) + ")";
}

std::string milliseconds_text(double ms) {
    char text[64];
    // Output is cut to fit the array, so an extremely large value loses its tail instead of
    // overrunning. 4.5 gives "4.500000"; the decimal sign follows the C locale.
    std::snprintf(text, sizeof text, "%f", ms);
    return text;
}

}  // namespace velmo::decoder
