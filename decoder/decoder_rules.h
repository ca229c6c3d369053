// The decisions and texts of the Media Foundation decoder's set-up that need no platform:
// the VELMO_DECODER_MODE rule, the GPU identity texts, the resolution limit and capability
// summary, the low-latency read-back, the output-pool status, stream flags and sample counts,
// the rejection texts and the classification texts. HRESULTs are plain 32-bit values here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/hresult_text.h"

namespace velmo::decoder {

// How a picture was decoded; the numbers are fixed.
enum class DecodePath : std::uint32_t {
    system_mft_dxva = 0,
    hardware_async_mft = 1,
    nvdec = 2,
};

enum class DecoderBackend : std::uint8_t { none = 0, media_foundation = 1 };

// "system_MFT_DXVA", "registered_hardware_async_MFT", "NVDEC_CUDA_D3D11", or "unknown".
std::string_view decode_path_text(DecodePath path);

// The environment variable is read into 32 UTF-16 units; GetEnvironmentVariableW returns the
// length without the terminator when it fits, the size it needs otherwise, 0 when absent.
inline constexpr std::size_t kDecoderModeBufferUnits = 32;
enum class DecoderMode { unset, system, nvdec, other };
DecoderMode classify_decoder_mode(std::uint32_t returned_length, std::u16string_view buffer);

// GPU identity texts.
std::string adapter_vendor_text(std::uint32_t vendor_id);     // "NVIDIA", ... or "unknown"
std::string pci_id_text(std::uint32_t id);                    // "0x" + at least four upper-case hex digits
std::string luid_text(std::int32_t high, std::uint32_t low);  // "HIGH:LOW8", high part unsigned


// The decoder's resolution limit and the capability summary over the profiles found.
inline constexpr std::uint32_t kMaxDecodeWidth = 4096;
inline constexpr std::uint32_t kMaxDecodeHeight = 2304;
inline constexpr char kResolutionLimitText[] =
    "H.264 stream exceeds the Media Foundation decoder limit of 4096x2304";
bool exceeds_decoder_limit(std::uint32_t width, std::uint32_t height);
std::string no_dxva_configuration_text(std::uint32_t width, std::uint32_t height);

struct ResolutionCapability {
    std::uint32_t h264_profiles = 0;
    std::uint32_t configurations = 0;
    std::string selected_profile = "none";  // guid text of the last profile with configurations
    bool supported() const { return configurations > 0; }
};
// The "decoder_resolution_capability" fields, in order.
std::vector<std::pair<std::string, std::string>> resolution_capability_fields(
    std::uint32_t width, std::uint32_t height, const ResolutionCapability& capability,
    std::string_view adapter);

// Low latency read back. The codec API's variant: VT_UI4 (19) counts when non-zero, VT_BOOL
// (11) only as VARIANT_TRUE (-1); anything else, or a failed call, is unknown.
inline constexpr std::uint16_t kVariantUi4 = 19;
inline constexpr std::uint16_t kVariantBool = 11;
std::optional<bool> codec_api_low_latency(bool call_succeeded, std::uint16_t variant_type,
                                          std::int64_t value);
std::string optional_bool_string(std::optional<bool> value);  // "true", "false", "unknown"
std::string low_latency_failure_text(std::string_view stage, std::optional<bool> codec_api,
                                     std::optional<bool> attribute);

// The output pool request: applied when any of the four calls succeeded.
struct OutputPoolResults {
    std::int32_t transform_general, transform_progressive, stream_general, stream_progressive;
    bool applied() const;
};

// "0x" and at least four upper-case hexadecimal digits.
std::string stream_flags_text(std::uint32_t flags);
inline constexpr std::uint32_t kProvidesSamples = 0x100;
inline constexpr std::uint32_t kCanProvideSamples = 0x200;

// Where the minimum output sample counts came from.
struct SampleCounts {
    std::optional<std::uint32_t> general, progressive;
    std::string source = "unavailable";
};
std::string sample_count_text(std::optional<std::uint32_t> count);  // decimal or "unavailable"

// Transform classification and processing model texts.
std::string_view mft_classification(bool hardware_mft);      // "asynchronous_registered_hardware_MFT" / ...
std::string_view processing_model(bool event_driven_async);  // "event_driven_async" / "synchronous"

// Rejection texts of the hardware candidates, and why nothing was selected.
std::string activate_failed_text(std::int32_t hr);
std::string async_unlock_failed_text(std::int32_t hr);
std::string event_generator_unavailable_text(std::int32_t hr);
std::string set_d3d_manager_failed_text(std::int32_t hr);
std::string enumeration_failed_text(std::int32_t hr);
std::string nothing_selected_reason(std::uint32_t candidates);

// The decode loop's arithmetic. Media Foundation times are 100 ns units.
// Duration of one picture: denominator x 10^7 / numerator, truncated (333333 at 30/1).
std::uint64_t sample_duration_100ns(std::uint32_t fps_numerator, std::uint32_t fps_denominator);
// The pending entry an output belongs to: the first whose pts_us x 10 equals the sample time.
std::optional<std::size_t> match_output(const std::vector<std::uint64_t>& pending_pts_us,
                                        std::int64_t sample_time);
// How long the pending inputs last at the configuration's rate, in milliseconds.
double pending_duration_ms(std::size_t pending, std::uint32_t fps_numerator, std::uint32_t fps_denominator);
inline constexpr std::size_t kMaxPendingInputs = 16;
inline constexpr char kTooManyPendingText[] = "H.264 decoder holds more than 16 access units without output";
inline constexpr int kMaxEmptyOutputs = 5;
inline constexpr int kMaxStreamChanges = 5;
// The failure text of an output that is not a hardware-backed NV12 D3D11 surface.
std::string unverified_surface_text(bool hardware_mft, bool transform_provided, bool decoder_bind,
                                    bool expected_dimensions);
// "%f": six decimals.
std::string milliseconds_text(double ms);

}  // namespace velmo::decoder
