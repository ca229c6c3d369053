// The decoder set-up's portable rules and texts.
#include "decoder/decoder_rules.h"
#include "decoder/output_telemetry.h"

#include <gtest/gtest.h>

namespace velmo::decoder {
namespace {

// The first argument is a length as GetEnvironmentVariable returns it: the characters copied, or,
// when the buffer is too small, the size needed including the terminator. With room for 31
// characters and a terminator, 31 is a value that was read, while 33 means a 32-character value
// that was not. The match is exact, so a capital letter or a trailing space gives other rather
// than a known mode.
TEST(DecoderRules, DecoderModeReadsOnlyValuesThatFit) {
    const std::u16string forty(40, u'x');
    const std::u16string thirty_one(31, u'y');
    const struct {
        std::uint32_t returned;
        std::u16string buffer;
        DecoderMode mode;
    } cases[] = {
        {0, u"", DecoderMode::unset},
        {6, u"system", DecoderMode::system},
        {5, u"nvdec", DecoderMode::nvdec},
        {5, u"NVDEC", DecoderMode::other},
        {6, u"nvdec ", DecoderMode::other},
        {6, u"System", DecoderMode::other},
        {41, forty.substr(0, 31), DecoderMode::unset},       // too long: the size it needs comes back
        {33, std::u16string(31, u'z'), DecoderMode::unset},  // 32 characters do not fit
        {31, thirty_one, DecoderMode::other},                // 31 do
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_decoder_mode(c.returned, c.buffer), c.mode) << c.returned;
    }
}

// The widths differ on purpose between the texts. PCI ids are padded to four hex digits but not
// cut when longer, the low LUID part is padded to eight, and the high part is not padded, so 0x1A
// stays 1A.
TEST(DecoderRules, AdapterIdentityTexts) {
    EXPECT_EQ(adapter_vendor_text(0x10DE), "NVIDIA");
    EXPECT_EQ(adapter_vendor_text(0x1002), "AMD");
    EXPECT_EQ(adapter_vendor_text(0x8086), "Intel");
    EXPECT_EQ(adapter_vendor_text(0x1414), "Microsoft");
    EXPECT_EQ(adapter_vendor_text(0x5143), "Qualcomm");
    EXPECT_EQ(adapter_vendor_text(0x1234), "unknown");
    EXPECT_EQ(pci_id_text(0x42), "0x0042");
    EXPECT_EQ(pci_id_text(0x10DE), "0x10DE");
    EXPECT_EQ(pci_id_text(0x12345), "0x12345");
    EXPECT_EQ(luid_text(0, 0x3F0), "0:000003F0");
    EXPECT_EQ(luid_text(-1, 0xABCDEF01), "FFFFFFFF:ABCDEF01") << "the high part is written unsigned";
    EXPECT_EQ(luid_text(0x1A, 7), "1A:00000007");
}

// The limit is inclusive and holds for width and height separately: 4096x2304 passes, and one
// pixel more in either direction fails even when the other side is small.
TEST(DecoderRules, ResolutionLimitAndCapability) {
    EXPECT_FALSE(exceeds_decoder_limit(4096, 2304));
    EXPECT_TRUE(exceeds_decoder_limit(4097, 1080));
    EXPECT_TRUE(exceeds_decoder_limit(1920, 2305));
    EXPECT_EQ(
        no_dxva_configuration_text(1920, 1080),
        "GPU/driver does not expose an NV12 H.264 DXVA configuration for 1920x1080; software fallback is "
        "disabled for Velmo low latency");
    ResolutionCapability none;
    const auto fields = resolution_capability_fields(1920, 1080, none, "GPU");
    const std::vector<std::pair<std::string, std::string>> want = {{"width", "1920"},
                                                                   {"height", "1080"},
                                                                   {"output_format", "NV12"},
                                                                   {"hardware_supported", "false"},
                                                                   {"h264_profiles", "0"},
                                                                   {"decoder_configurations", "0"},
                                                                   {"selected_profile", "none"},
                                                                   {"adapter", "GPU"},
                                                                   {"software_fallback", "disabled"}};
    // Comparing the vectors fixes the order of the fields as well as their values; the lookup of
    // index 3 below relies on hardware_supported staying fourth.
    EXPECT_EQ(fields, want);
    ResolutionCapability some{2, 3, "{1B81BE68-A0C7-11D3-B984-00C04F2E73C5}"};
    EXPECT_TRUE(some.supported());
    EXPECT_EQ(resolution_capability_fields(64, 48, some, "GPU")[3].second, "true");
}

// A result has three states. A failed read or an unexpected variant type gives nullopt, which is
// not the same as false. For a boolean variant only VARIANT_TRUE, which is -1, counts as on, so
// the value 1 reads as false there although it reads as true for VT_UI4.
TEST(DecoderRules, LowLatencyReadBack) {
    const struct {
        bool ok;
        std::uint16_t vt;
        std::int64_t value;
        std::optional<bool> result;
    } cases[] = {
        {true, kVariantUi4, 1, true},           {true, kVariantUi4, 0, false},
        {true, kVariantBool, -1, true},         {true, kVariantBool, 1, false},
        {true, 3 /* VT_I4 */, 1, std::nullopt}, {false, kVariantUi4, 1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codec_api_low_latency(c.ok, c.vt, c.value), c.result) << c.vt << " " << c.value;
    EXPECT_EQ(low_latency_failure_text("after_media_types", std::nullopt, true),
              "Media Foundation H.264 decoder did not retain low-latency mode at after_media_types "
              "(ICodecAPI=unknown, "
              "MF_LOW_LATENCY=true)");
    EXPECT_EQ(optional_bool_string(false), "false");
}

TEST(DecoderRules, OutputPoolFlagsAndCounts) {
    // The cast makes the code negative, as a failed HRESULT is. applied needs one success among
    // the four results, and S_FALSE (1) is a success because it is not negative.
    const std::int32_t refused = static_cast<std::int32_t>(0x80004001);
    EXPECT_FALSE((OutputPoolResults{refused, refused, refused, refused}.applied()));
    EXPECT_TRUE((OutputPoolResults{refused, refused, refused, 0}.applied()));
    EXPECT_TRUE((OutputPoolResults{1, refused, refused, refused}.applied())) << "S_FALSE succeeds";
    EXPECT_EQ(stream_flags_text(0x107), "0x0107");
    EXPECT_EQ(sample_count_text(std::nullopt), "unavailable");
    EXPECT_EQ(sample_count_text(3u), "3");
    EXPECT_EQ(hresult_text(static_cast<std::int32_t>(0xC00D36E6)), "0xC00D36E6");
}

TEST(DecoderRules, ClassificationAndRejectionTexts) {
    EXPECT_EQ(decode_path_text(DecodePath::system_mft_dxva), "system_MFT_DXVA");
    EXPECT_EQ(decode_path_text(DecodePath::hardware_async_mft), "registered_hardware_async_MFT");
    EXPECT_EQ(decode_path_text(DecodePath::nvdec), "NVDEC_CUDA_D3D11");
    // A value outside the enumeration must still give a text.
    EXPECT_EQ(decode_path_text(static_cast<DecodePath>(7)), "unknown");
    // The number itself is fixed here, so reordering the enumerators breaks this test.
    EXPECT_EQ(static_cast<std::uint32_t>(DecodePath::nvdec), 2u);
    EXPECT_EQ(mft_classification(true), "asynchronous_registered_hardware_MFT");
    EXPECT_EQ(mft_classification(false), "synchronous_system_MFT_DXVA_assisted");
    EXPECT_EQ(processing_model(true), "event_driven_async");
    EXPECT_EQ(processing_model(false), "synchronous");
    const std::int32_t hr = static_cast<std::int32_t>(0x80004005);
    EXPECT_EQ(activate_failed_text(hr), "ActivateObject failed (0x80004005)");
    EXPECT_EQ(async_unlock_failed_text(hr), "MF_TRANSFORM_ASYNC_UNLOCK failed (0x80004005)");
    EXPECT_EQ(event_generator_unavailable_text(hr), "IMFMediaEventGenerator unavailable (0x80004005)");
    EXPECT_EQ(set_d3d_manager_failed_text(hr), "MFT_MESSAGE_SET_D3D_MANAGER failed (0x80004005)");
    EXPECT_EQ(enumeration_failed_text(hr), "MFTEnumEx(MFT_ENUM_FLAG_HARDWARE) failed (0x80004005)");
    EXPECT_EQ(nothing_selected_reason(0), "no registered H.264 hardware MFT was returned");
    EXPECT_EQ(nothing_selected_reason(2), "no registered hardware MFT met the async D3D11 contract");
}

TEST(DecoderRules, DecodeLoopArithmetic) {
    // Durations are in 100 ns units: 10000000 * 1001 / 30000 is 333666.67, which becomes 333666.
    EXPECT_EQ(sample_duration_100ns(30, 1), 333333u);
    EXPECT_EQ(sample_duration_100ns(30000, 1001), 333666u) << "truncated, not rounded";
    EXPECT_EQ(sample_duration_100ns(60, 1), 166666u);
    // Pending times are in microseconds and output times in 100 ns units, so 30000 matches 3000 at
    // index 2. The match must be exact: 12345 lies between two entries and finds nothing.
    const std::vector<std::uint64_t> pending = {1000, 2000, 3000};
    EXPECT_EQ(match_output(pending, 30000), 2u);
    EXPECT_EQ(match_output(pending, 10000), 0u);
    EXPECT_EQ(match_output(pending, 12345), std::nullopt);
    EXPECT_EQ(match_output({}, 0), std::nullopt);
    EXPECT_DOUBLE_EQ(pending_duration_ms(2, 30, 1), 2000.0 / 30);
    EXPECT_EQ(milliseconds_text(1.5), "1.500000");
    // The arguments appear in the text in the order they are passed.
    EXPECT_EQ(unverified_surface_text(false, true, false, true),
              "H.264 decoder did not produce a hardware-backed NV12 D3D11 surface (hardware_mft=false, "
              "transform_provided=true, decoder_bind=false, expected_dimensions=true)");
}

}  // namespace
}  // namespace velmo::decoder

namespace velmo::decoder {
namespace {

// The path record comes at the first output, then once a second, and again first after a new
// configuration.
TEST(OutputTelemetry, DueAtTheFirstOutputThenOnceASecond) {
    // One object lives through the whole table, so each step depends on those before it. The
    // interval is inclusive and runs from the last record: 6.0 s is due exactly one second after
    // 5.0 s, and 6.1 s is measured from 6.0 s. The reset before 6.2 s makes that output due
    // although only 0.2 s have passed.
    OutputTelemetry telemetry;
    const struct {
        std::int64_t now_ns;
        std::uint64_t delivered;
        bool reset_before, due;
    } steps[] = {
        {5'000'000'000, 1, false, true},   // the first output
        {5'400'000'000, 2, false, false},  // within the second
        {6'000'000'000, 3, false, true},   // a second later
        {6'100'000'000, 4, false, false},
        {6'200'000'000, 1, true, true},  // a new configuration's first output
        {6'300'000'000, 2, false, false},
    };
    for (const auto& step : steps) {
        if (step.reset_before) telemetry.reset();
        EXPECT_EQ(telemetry.due(step.now_ns, step.delivered), step.due) << step.now_ns;
    }
}

}  // namespace
}  // namespace velmo::decoder
