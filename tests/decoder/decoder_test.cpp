// The decoder facade and the Media Foundation set-up under Wine: a real D3D11 device, real
// attribute stores, media types and device manager, fake transforms, activations and video
// device (Wine has none that decode H.264 on D3D11).
#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <mferror.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <filesystem>
#include <fstream>

#include "decoder/media_foundation_decoder.h"
#include "decoder/video_decoder.h"
#include "diagnostics/error_text.h"
#include "diagnostics/utf16.h"
#include "platform/d3d11_decoder_profiles.h"
#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/scoped_environment.h"
#include "tools/phone_sim/h264_writer.h"

namespace velmo::windows {
namespace {

using Microsoft::WRL::ComPtr;
using test::FakeActivate;
using test::FakeDevice;
using test::FakeTransform;
using test::FakeTransformSource;
using test::FakeVideoDevice;
using test::make_fake;
using Fields = std::vector<std::pair<std::string, std::string>>;

using test::read_records;
using test::Record;

// The parameter sets are generated for the same size and rate as the other fields, so a test that
// changes the width or height gets a matching H.264 header without further work. Both dimensions
// are 16-bit, which still leaves room for sizes beyond the decoder limit, such as 4097.
core::StreamConfig stream_config(std::uint16_t width = 1920, std::uint16_t height = 1080) {
    core::StreamConfig config;
    config.width = width;
    config.height = height;
    config.fps_numerator = 30;
    config.fps_denominator = 1;
    config.target_bitrate = 8000000;
    config.pts_timescale = 1000000;
    config.parameter_sets =
        tools::TestPatternEncoder(tools::H264StreamParams{width, height, 30, 1}).parameter_sets();
    return config;
}

// The unmodified script stands for a synchronous system transform that works. Tests start from it
// and change one answer at a time, so that a failure can be traced to that change.
FakeTransform::Script system_script() {
    return FakeTransform::Script{};
}

// Both flags are needed for a candidate to be accepted as event-driven hardware;
// HardwareCandidatesAreTestedInOrder clears them one at a time and sees each candidate rejected.
FakeTransform::Script hardware_script() {
    FakeTransform::Script s;
    s.async = true;
    s.event_generator = true;
    return s;
}

// Holds what a decoder needs from outside: a log file, a D3D11 device and a source of transforms.
// The device is a fake wrapped around a real one, so that tests can refuse single interfaces and
// record the textures created. The raw pointers and references handed to a decoder belong to the
// fixture, which outlives the decoders that are local to a test body.
class DecoderTest : public testing::Test {
protected:
    void SetUp() override {
        // The counter is static so that tests run in one process write to different files.
        static int counter = 0;
        log_path = std::filesystem::temp_directory_path() /
                   ("velmo-decoder-test-" + std::to_string(++counter) + ".jsonl");
        std::filesystem::remove(log_path);
        log.emplace(log_path);
        real = test::make_wine_device();
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the
        // device without checking it again.
        ASSERT_TRUE(real) << "a D3D11 device needs the display";
        video = make_fake<FakeVideoDevice>();
        // GUID_NULL is listed first as a profile that is not H.264, so the probe has to look past
        // the first entry. ResolutionLimitAndProfiles leaves it as the only one and expects zero
        // H.264 profiles.
        video->profiles = {GUID_NULL, platform::kD3D11DecoderProfileH264VldNoFgt};
        device = make_fake<FakeDevice>(real, video);
        source = std::make_shared<FakeTransformSource>();
        // The fixture and the source share one transform: the decoder gets it from the source
        // while the test inspects it through system_. A test that wants another script and still
        // reads system_ must replace both.
        system_ = make_fake<FakeTransform>(system_script());
        source->system = system_;
    }

    // An empty log for the next part of a test (the file is closed first: Windows would refuse).
    void restart_log() {
        // The new log is built inside the same optional, so its address stays the same for a
        // decoder made before the call. Such a decoder must not log between the two steps, when no
        // log exists.
        log.reset();
        std::filesystem::remove(log_path);
        log.emplace(log_path);
    }

    // Reads the file afresh on each call, so a result is a snapshot of what was logged up to then.
    // An empty event name selects all records, and file order is kept, which lets tests index the
    // stages of a sequence.
    std::vector<Record> records(const std::string& event = "") const {
        std::vector<Record> out;
        for (auto& r : read_records(log_path))
            if (event.empty() || r.event == event) out.push_back(r);
        return out;
    }
    // A missing key gives a marker text instead of an empty string, so a comparison fails with a
    // readable message and an absent field cannot pass for an empty one.
    std::string field(const Record& r, const std::string& key) const {
        for (const auto& [k, v] : r.fields)
            if (k == key) return v;
        return "<missing>";
    }

    // A backend initialised on the fake device.
    std::unique_ptr<MediaFoundationDecoder> backend() {
        // The checks here are EXPECT because ASSERT works only in functions returning void; a
        // failed set-up is reported, but the decoder is still returned. The frame callback drops
        // its frames, so tests that need pictures use DecodeTest::configured.
        auto decoder = std::make_unique<MediaFoundationDecoder>(*log, source);
        std::string error;
        EXPECT_TRUE(decoder->initialize(
            device.Get(), [](DecodedFrame) {}, error))
            << error;
        return decoder;
    }

    std::filesystem::path log_path;
    std::optional<StructuredLog> log;
    ComPtr<ID3D11Device> real;
    ComPtr<FakeVideoDevice> video;
    ComPtr<FakeDevice> device;
    std::shared_ptr<FakeTransformSource> source;
    ComPtr<FakeTransform> system_;
};

// --- facade ---------------------------------------------------------------------------------

TEST_F(DecoderTest, FacadeOrderAndTexts) {
    VideoDecoder decoder(*log, source);
    std::string error;
    EXPECT_FALSE(decoder.initialize(
        nullptr, [](DecodedFrame) {}, error));
    EXPECT_EQ(error, "video decoder requires a D3D11 device and frame callback");
    EXPECT_FALSE(decoder.initialize(device.Get(), nullptr, error));
    EXPECT_EQ(error, "video decoder requires a D3D11 device and frame callback");
    EXPECT_FALSE(decoder.configure(stream_config(), error));
    EXPECT_EQ(error, "video decoder has not been initialized");
    decoder.recover_after_decode_failure();  // nothing configured: nothing happens

    ASSERT_TRUE(decoder.initialize(
        device.Get(), [](DecodedFrame) {}, error));
    ASSERT_TRUE(decoder.configure(stream_config(), error)) << error;
    EXPECT_EQ(decoder.backend(), decoder::DecoderBackend::media_foundation);
    ASSERT_EQ(records("decoder_backend_selected").size(), 1u);
    EXPECT_EQ(records("decoder_backend_selected")[0].fields,
              (Fields{{"decode_path", "Media_Foundation"}, {"selection", "portable_fallback"}}));

    // A failed configuration after a good one leaves nothing to decode with.
    EXPECT_FALSE(decoder.configure(stream_config(4097, 1080), error));
    EXPECT_EQ(decoder.backend(), decoder::DecoderBackend::none);
    core::AccessUnit unit;
    unit.payload.assign(1 << 20, 0x41);
    EXPECT_FALSE(decoder.decode(std::move(unit), error));
    EXPECT_EQ(error, "video decoder has no active stream configuration");
    EXPECT_FALSE(decoder.reset_at_stream_boundary(error));
    EXPECT_EQ(error, "video decoder has no active stream configuration");

    // A second initialize drops the backend.
    ASSERT_TRUE(decoder.configure(stream_config(), error)) << error;
    // Good, failing, good: each new configuration's first attempt writes all its records (a
    // repeat limiter left over from the one before would swallow them).
    EXPECT_EQ(records("decoder_nvdec_not_compiled").size(), 3u);
    EXPECT_EQ(records("decoder_backend_selected").size(), 2u);
    ASSERT_TRUE(decoder.initialize(
        device.Get(), [](DecodedFrame) {}, error));
    EXPECT_FALSE(decoder.decode(core::AccessUnit{}, error));
    EXPECT_EQ(error, "video decoder has no active stream configuration");
    decoder.shutdown();
    source->system.Reset();
    EXPECT_EQ(system_->refs(), 1u) << "the transform is released";
}

TEST_F(DecoderTest, DecoderModeFromTheEnvironment) {
    // Forty characters do not fit the 31 that the mode reader accepts. Together with the wrong
    // case and the trailing space, this gives three values that must not be taken for nvdec; each
    // one configures normally and leaves one note.
    const std::wstring forty(40, L'n');
    for (const std::wstring& value : {std::wstring(L"NVDEC"), std::wstring(L"nvdec "), forty}) {
        test::ScopedEnvironment env{{L"VELMO_DECODER_MODE", value}};
        VideoDecoder decoder(*log, source);
        std::string error;
        ASSERT_TRUE(decoder.initialize(
            device.Get(), [](DecodedFrame) {}, error));
        EXPECT_TRUE(decoder.configure(stream_config(), error)) << error;
    }
    const auto notes = records("decoder_nvdec_not_compiled");
    ASSERT_EQ(notes.size(), 3u) << "written on every configuration";
    EXPECT_EQ(notes[0].fields, (Fields{{"reason", "virtual_camera_requires_NV12_MF_surface"},
                                       {"fallback", "system_MFT_DXVA"}}));

    test::ScopedEnvironment env{{L"VELMO_DECODER_MODE", L"nvdec"}};
    VideoDecoder decoder(*log, source);
    std::string error;
    EXPECT_TRUE(decoder.initialize(
        device.Get(), [](DecodedFrame) {}, error));
    // The exact value is a refusal, not a fallback: initialize succeeds, but configure fails the
    // second time just as it did the first, and the count of notes stays at the three from the
    // loop above.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(decoder.configure(stream_config(), error));
        EXPECT_EQ(error, kNvdecNotBuiltText);
        EXPECT_EQ(decoder.backend(), decoder::DecoderBackend::none);
    }
    EXPECT_EQ(records("decoder_nvdec_not_compiled").size(), 3u) << "nothing is logged for nvdec";
}

// --- initialisation -------------------------------------------------------------------------

TEST_F(DecoderTest, GpuIdentityIsWhatDxgiReports) {
    auto decoder = backend();
    // The expected values are read from the real device through DXGI, since the adapter differs
    // between machines. This also shows that the fake device passes the query on to the real one.
    ComPtr<IDXGIDevice> dxgi;
    ASSERT_TRUE(SUCCEEDED(real.As(&dxgi)));
    ComPtr<IDXGIAdapter> adapter;
    ASSERT_TRUE(SUCCEEDED(dxgi->GetAdapter(&adapter)));
    DXGI_ADAPTER_DESC desc{};
    ASSERT_TRUE(SUCCEEDED(adapter->GetDesc(&desc)));
    const auto found = records("decoder_gpu_adapter");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].fields,
              (Fields{{"name", utf8_from_wide(desc.Description)},
                      {"vendor", decoder::adapter_vendor_text(desc.VendorId)},
                      {"vendor_id", decoder::pci_id_text(desc.VendorId)},
                      {"device_id", decoder::pci_id_text(desc.DeviceId)},
                      {"luid", decoder::luid_text(desc.AdapterLuid.HighPart, desc.AdapterLuid.LowPart)},
                      {"d3d_driver_type", "hardware"}}));
    std::string error;
    // 0x80004002 is E_NOINTERFACE, the answer to the refused DXGI query. A configure call
    // afterwards must report a missing initialisation, which shows that the failed call did not
    // keep the device.
    device->refuse_dxgi = true;
    MediaFoundationDecoder refused(*log, source);
    EXPECT_FALSE(refused.initialize(
        device.Get(), [](DecodedFrame) {}, error));
    EXPECT_EQ(error, "query decoder DXGI device failed (0x80004002)");
    EXPECT_FALSE(refused.configure(stream_config(), error));
    EXPECT_EQ(error, "decoder has not been initialized") << "a failed initialize leaves nothing behind";
    // Cleared before the next decoder, so that the null device is the only thing wrong there.
    device->refuse_dxgi = false;
    MediaFoundationDecoder empty(*log, source);
    EXPECT_FALSE(empty.initialize(
        nullptr, [](DecodedFrame) {}, error));
    EXPECT_EQ(error, "decoder requires a D3D11 device and frame callback");
    EXPECT_FALSE(empty.configure(stream_config(), error));
    EXPECT_EQ(error, "decoder has not been initialized");
}

// --- transform selection ---------------------------------------------------------------------

TEST_F(DecoderTest, HardwareCandidatesAreTestedInOrder) {
    const auto refused = static_cast<HRESULT>(0x80004005);
    // Each of these scripts differs from an acceptable one in a single point, so the rejection
    // text can have only one cause. The checks happen in a fixed order, and the list below follows
    // it.
    FakeTransform::Script sync = hardware_script();
    sync.async = false;
    FakeTransform::Script no_events = hardware_script();
    no_events.event_generator = false;
    FakeTransform::Script unaware = hardware_script();
    unaware.d3d11_aware = false;
    FakeTransform::Script manager_refused = hardware_script();
    manager_refused.message_results[MFT_MESSAGE_SET_D3D_MANAGER] = refused;
    // This refusal sits in the transform's attribute store and not in the script, so the object
    // has to exist before it can be set up.
    auto unlock_refused = make_fake<FakeTransform>(hardware_script());
    unlock_refused->attributes()->refuse_set = std::pair(MF_TRANSFORM_ASYNC_UNLOCK, refused);

    // Index 0 is a null activation, 1 fails to activate, 2 to 6 activate and are then rejected, 7
    // is accepted and 8 must stay untouched. The expectations below depend on these positions.
    std::vector<ComPtr<FakeActivate>> activations = {
        nullptr,
        make_fake<FakeActivate>(make_fake<FakeTransform>(hardware_script()), L"fails to activate", refused),
        make_fake<FakeActivate>(make_fake<FakeTransform>(sync), L"synchronous"),
        make_fake<FakeActivate>(unlock_refused, L"no unlock"),
        make_fake<FakeActivate>(make_fake<FakeTransform>(no_events), L"no events"),
        make_fake<FakeActivate>(make_fake<FakeTransform>(unaware), L"not aware"),
        make_fake<FakeActivate>(make_fake<FakeTransform>(manager_refused), nullptr),
        make_fake<FakeActivate>(make_fake<FakeTransform>(hardware_script()), L"accepted"),
        make_fake<FakeActivate>(make_fake<FakeTransform>(hardware_script()), L"never examined"),
    };
    for (auto& a : activations) source->hardware.push_back(a);
    auto decoder = backend();
    std::string error;
    ASSERT_TRUE(decoder->select_transform(error)) << error;
    EXPECT_TRUE(decoder->hardware_mft());
    EXPECT_EQ(decoder->mft_name(), "accepted");

    const auto candidates = records("decoder_hardware_mft_candidate");
    // Indices 0 to 7 are logged, the accepted candidate included. The enumeration record still
    // counts 9, because it states what was returned and not what was examined.
    ASSERT_EQ(candidates.size(), 8u) << "the walk ends at the first accepted";
    // With no activation there is nothing to ask for a class id or processing model, so this
    // record has four fields where the others have six.
    EXPECT_EQ(candidates[0].fields, (Fields{{"index", "0"},
                                            {"name", "<null activation>"},
                                            {"selected", "false"},
                                            {"rejection", "MFTEnumEx returned a null activation"}}));
    // Entry i describes candidate i + 1, because the null activation at index 0 is checked
    // separately above. The candidate with a null name must appear as <unnamed>.
    const std::vector<std::pair<std::string, std::string>> rejections = {
        {"fails to activate", "ActivateObject failed (0x80004005)"},
        {"synchronous", "hardware transform did not report MF_TRANSFORM_ASYNC"},
        {"no unlock", "MF_TRANSFORM_ASYNC_UNLOCK failed (0x80004005)"},
        {"no events", "IMFMediaEventGenerator unavailable (0x80004002)"},
        {"not aware", "hardware transform is not D3D11-aware"},
        {"<unnamed>", "MFT_MESSAGE_SET_D3D_MANAGER failed (0x80004005)"},
        {"accepted", "none"},
    };
    for (std::size_t i = 0; i < rejections.size(); ++i) {
        const Record& r = candidates[i + 1];
        SCOPED_TRACE(rejections[i].first);
        EXPECT_EQ(r.level, i + 1 == rejections.size() ? "info" : "warning");
        EXPECT_EQ(r.fields, (Fields{{"index", std::to_string(i + 1)},
                                    {"name", rejections[i].first},
                                    {"clsid", "unavailable"},
                                    {"processing_model", "hardware_async"},
                                    {"selected", i + 1 == rejections.size() ? "true" : "false"},
                                    {"rejection", rejections[i].second}}));
    }
    // An activation is shut down only if it produced a transform that was then rejected. Index 1
    // produced none, index 7 is in use, and index 8 was not even activated.
    EXPECT_EQ(activations[1]->shutdowns, 0) << "never activated";
    for (std::size_t i = 2; i <= 6; ++i) EXPECT_EQ(activations[i]->shutdowns, 1) << i;
    EXPECT_EQ(activations[7]->shutdowns, 0) << "the accepted one stays";
    EXPECT_EQ(activations[8]->activations, 0);
    const auto enumeration = records("decoder_hardware_mft_enumeration");
    ASSERT_EQ(enumeration.size(), 1u);
    EXPECT_EQ(enumeration[0].fields,
              (Fields{{"count", "9"}, {"selection", "prefer_event_driven_hardware_then_DXVA_fallback"}}));
    const auto selected = records("decoder_transform_selected");
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(field(selected[0], "selection"), "MFTEnumEx_MFT_ENUM_FLAG_HARDWARE");
    EXPECT_EQ(field(selected[0], "processing_model"), "METransformNeedInput_HaveOutput");
    // The decoder and the source let go of their references first, so a remaining count of 1 is
    // the one held by this vector. A higher count would mean that a rejected or accepted
    // activation was leaked. The loop starts at 1 because entry 0 is null.
    decoder.reset();
    source->hardware.clear();
    for (std::size_t i = 1; i < activations.size(); ++i) EXPECT_EQ(activations[i]->refs(), 1u) << i;
}

TEST_F(DecoderTest, RejectedCandidatesOrNoneEndInTheSystemTransform) {
    // There are three ways to reach the system transform: nothing is registered, what is
    // registered fails the checks, or the mode forces it. They differ in the logged reason, and
    // the forced case also in its fallback text.
    const struct {
        const char* name;
        std::size_t candidates;
        const char* mode;
        std::string reason;
    } cases[] = {
        {"none returned", 0, nullptr, "no registered H.264 hardware MFT was returned"},
        {"all rejected", 2, nullptr, "no registered hardware MFT met the async D3D11 contract"},
        {"forced system", 2, "system", "VELMO_DECODER_MODE=system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        source->hardware.clear();
        FakeTransform::Script sync = hardware_script();
        sync.async = false;
        for (std::size_t i = 0; i < c.candidates; ++i)
            source->hardware.push_back(make_fake<FakeActivate>(make_fake<FakeTransform>(sync), L"sync"));
        std::optional<test::ScopedEnvironment> env;
        // The variable is set only for the forced case. The optional belongs to one pass of the
        // loop, so the setting ends with it and cannot reach the next case.
        if (c.mode)
            env.emplace(std::initializer_list<std::pair<const wchar_t*, std::wstring>>{
                {L"VELMO_DECODER_MODE", L"system"}});
        // The source is shared by the three cases and its counter keeps running, so the difference
        // is compared and not the total.
        const int enumerations = source->enumerations;
        auto decoder = backend();
        std::string error;
        ASSERT_TRUE(decoder->select_transform(error)) << error;
        EXPECT_FALSE(decoder->hardware_mft());
        EXPECT_EQ(decoder->mft_name(), "Microsoft H.264 Video Decoder MFT");
        const auto not_selected = records("decoder_hardware_mft_not_selected");
        ASSERT_EQ(not_selected.size(), 1u);
        EXPECT_EQ(field(not_selected[0], "reason"), c.reason);
        EXPECT_EQ(field(not_selected[0], "fallback"), c.mode ? "forced DXVA system-MFT A/B baseline"
                                                             : "Microsoft H.264 Video Decoder MFT with DXVA");
        // A forced system mode skips the enumeration altogether. That is why the selection record
        // shows 0 registered candidates for it although two are waiting in the source.
        EXPECT_EQ(source->enumerations - enumerations, c.mode ? 0 : 1);
        EXPECT_EQ(records("decoder_hardware_mft_enumeration").size(), c.mode ? 0u : 1u);
        const auto selected = records("decoder_transform_selected");
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(selected[0].fields,
                  (Fields{{"transform", "Microsoft H.264 Video Decoder MFT"},
                          {"clsid", "{62CE7E72-4C71-4D20-B15D-452831A87D9D}"},
                          {"selection", "CoCreateInstance"},
                          {"mft_classification", "synchronous_system_MFT_DXVA_assisted"},
                          {"mft_enum_flag_hardware", "false"},
                          {"registered_hardware_mft_candidates", c.mode ? "0" : std::to_string(c.candidates)},
                          {"hardware_mft_note",
                           "MFT_ENUM_FLAG_HARDWARE candidates are async; DXVA uses D3D manager"},
                          {"d3d11_aware", "true"},
                          {"d3d_manager_attached", "true"},
                          {"adapter", field(records("decoder_gpu_adapter")[0], "name")},
                          {"adapter_vendor", field(records("decoder_gpu_adapter")[0], "vendor")}}));
    }
}

// --- configuration --------------------------------------------------------------------------

TEST_F(DecoderTest, ConfigurationSequenceOnTheSystemTransform) {
    FakeTransform::Script script = system_script();
    script.output_subtypes = {MFVideoFormat_YUY2, MFVideoFormat_NV12};  // NV12 is not offered first
    script.stream_flags = 0x107;
    system_ = make_fake<FakeTransform>(script);
    // The source has to get the new transform too; otherwise the decoder would configure the one
    // from SetUp while the checks read this one.
    source->system = system_;
    auto decoder = backend();
    std::string error;
    const core::StreamConfig config = stream_config();
    ASSERT_TRUE(decoder->configure(config, error)) << error;
    EXPECT_TRUE(decoder->streaming());
    EXPECT_TRUE(decoder->low_latency_effective());
    // The flag is left set so that the next input sample is marked as a discontinuity;
    // OnePictureForEachUnitWithItsFields shows the mark on the first sample and not on the second.
    EXPECT_TRUE(decoder->discontinuity_pending());

    // The input type: video, H.264, the size packed width-high, the rate, 1:1, progressive and
    // the parameter sets byte for byte.
    ASSERT_TRUE(system_->input_type);
    GUID major{}, subtype{};
    system_->input_type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    system_->input_type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(major, MFMediaType_Video);
    EXPECT_EQ(subtype, MFVideoFormat_H264);
    // Media Foundation stores pairs in one 64-bit value with the first number in the upper half:
    // the size is 1920 << 32 | 1080 and the rate 30 << 32 | 1. Swapped halves would give a
    // 1080x1920 stream.
    UINT64 packed = 0;
    system_->input_type->GetUINT64(MF_MT_FRAME_SIZE, &packed);
    EXPECT_EQ(packed, (UINT64{1920} << 32) | 1080);
    system_->input_type->GetUINT64(MF_MT_FRAME_RATE, &packed);
    EXPECT_EQ(packed, (UINT64{30} << 32) | 1);
    system_->input_type->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &packed);
    EXPECT_EQ(packed, (UINT64{1} << 32) | 1);
    UINT32 interlace = 0;
    system_->input_type->GetUINT32(MF_MT_INTERLACE_MODE, &interlace);
    EXPECT_EQ(interlace, static_cast<UINT32>(MFVideoInterlace_Progressive));
    // The size is asked first because GetBlob needs a buffer that is already large enough.
    UINT32 blob_size = 0;
    system_->input_type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &blob_size);
    std::vector<std::uint8_t> header(blob_size);
    system_->input_type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), blob_size, nullptr);
    EXPECT_EQ(header, config.parameter_sets);
    ASSERT_TRUE(system_->output_type);
    system_->output_type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(subtype, MFVideoFormat_NV12);

    // Messages: the device manager, then begin streaming before start of stream.
    ASSERT_GE(system_->messages.size(), 3u);
    // The device manager comes first, before the streaming messages, and its parameter must not be
    // zero, because a zero parameter takes the manager away from a transform.
    EXPECT_EQ(system_->messages[0], MFT_MESSAGE_SET_D3D_MANAGER);
    EXPECT_EQ(system_->message_params[0] != 0, true);
    // The two messages are searched for instead of expected at fixed positions, so other messages
    // may stand between them. Only their relative order is checked.
    const auto begin =
        std::find(system_->messages.begin(), system_->messages.end(), MFT_MESSAGE_NOTIFY_BEGIN_STREAMING);
    const auto start =
        std::find(system_->messages.begin(), system_->messages.end(), MFT_MESSAGE_NOTIFY_START_OF_STREAM);
    ASSERT_NE(begin, system_->messages.end());
    ASSERT_NE(start, system_->messages.end());
    EXPECT_LT(begin, start);

    // Low latency written at two stages, probed at the third.
    EXPECT_EQ(system_->low_latency_writes.size(), 2u);
    // The value is written as VT_UI4 1. There are two writes but three probes: the last probe only
    // reads, to see whether the setting survived the media types and the start of the stream, so
    // its values_written is false.
    EXPECT_EQ(system_->low_latency_writes[0], (std::pair<VARTYPE, LONGLONG>{VT_UI4, 1}));
    const auto probes = records("decoder_low_latency_probe");
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(field(probes[0], "stage"), "before_media_types");
    EXPECT_EQ(field(probes[1], "stage"), "after_media_types");
    EXPECT_EQ(field(probes[2], "stage"), "stream_started");
    EXPECT_EQ(field(probes[2], "values_written"), "false");
    EXPECT_EQ(probes[2].fields,
              (Fields{{"stage", "stream_started"},
                      {"values_written", "false"},
                      {"codec_api_effective", "true"},
                      {"mf_low_latency_attribute", "true"},
                      {"dxva_activation", "MFT_MESSAGE_SET_D3D_MANAGER"},
                      {"codecapi_acceleration_property", "not_used_no_effect_for_IMFTransform"},
                      {"d3d11_aware", "true"},
                      {"d3d_manager_attached", "true"},
                      {"mode", "enforced"}}));

    // The pool is asked for twice; the stream report reads the output stream's attributes.
    const auto pools = records("decoder_output_pool_request");
    // The request is made twice in one configuration, and each time it goes to the transform's
    // attributes and to the output stream's attributes. That is why one record holds four results.
    ASSERT_EQ(pools.size(), 2u);
    EXPECT_EQ(pools[0].fields, (Fields{{"requested_general_samples", "1"},
                                       {"requested_progressive_samples", "1"},
                                       {"transform_general_result", "0x00000000"},
                                       {"transform_progressive_result", "0x00000000"},
                                       {"stream_general_result", "0x00000000"},
                                       {"stream_progressive_result", "0x00000000"},
                                       {"status", "applied"}}));
    // Of the bits in 0x107, 0x100 says that the transform provides its samples; 0x200, which would
    // say that it can provide them, is not set. This matches the two booleans in the record.
    const auto stream = records("decoder_output_stream");
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream[0].fields, (Fields{{"stream_flags", "0x0107"},
                                        {"provides_samples", "true"},
                                        {"can_provide_samples", "false"},
                                        {"minimum_output_sample_count", "1"},
                                        {"minimum_output_sample_count_progressive", "1"},
                                        {"sample_count_source", "output_stream_attributes"}}));

    const auto active = records("decoder_path_active");
    ASSERT_EQ(active.size(), 1u);
    // Configuration alone does not prove that decoding runs on the GPU. The path stays pending
    // until the first output surface has been examined, and then becomes DXVA_D3D11 or
    // software_or_unverified.
    EXPECT_EQ(field(active[0], "decode_path"), "DXVA_D3D11_pending_surface_verification");
    EXPECT_EQ(field(active[0], "processing_model"), "synchronous");
    EXPECT_EQ(field(active[0], "mft_enum_flag_hardware"), "false");
    const auto configured = records("decoder_configured");
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0].fields, (Fields{{"codec", "H264"},
                                            {"output", "NV12_D3D11"},
                                            {"input_sample_contract", "one_complete_annex_b_picture"},
                                            {"width", "1920"},
                                            {"height", "1080"},
                                            {"output_drain", "after_each_input_until_need_more_input"},
                                            {"low_latency_effective", "true"},
                                            {"output_pool_request", "one_progressive_sample"}}));
}

TEST_F(DecoderTest, HardwareTransformThatCannotStartIsReplacedOnce) {
    FakeTransform::Script failing = hardware_script();
    // The candidate passes selection and fails only when streaming begins, so this covers a later
    // stage than the rejections in HardwareCandidatesAreTestedInOrder. configure must hide the
    // failure: it switches to the system transform, repeats the set-up and returns true.
    failing.message_results[MFT_MESSAGE_NOTIFY_BEGIN_STREAMING] = static_cast<HRESULT>(0x80004005);
    auto hardware = make_fake<FakeTransform>(failing);
    source->hardware.push_back(make_fake<FakeActivate>(hardware, L"Vendor H.264 MFT"));
    auto decoder = backend();
    std::string error;
    ASSERT_TRUE(decoder->configure(stream_config(), error)) << error;
    EXPECT_FALSE(decoder->hardware_mft());
    EXPECT_EQ(hardware->shutdowns, 1) << "the asynchronous transform is shut down";
    const auto fallback = records("decoder_hardware_mft_fallback");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].fields, (Fields{{"candidate", "Vendor H.264 MFT"},
                                          {"reason", "MFT begin streaming failed (0x80004005)"},
                                          {"fallback", "Microsoft H.264 Video Decoder MFT"}}));
    // The configured record must describe the transform that replaced the candidate, so it names
    // the drain of the synchronous model.
    EXPECT_EQ(field(records("decoder_configured")[0], "output_drain"),
              "after_each_input_until_need_more_input");
}

TEST_F(DecoderTest, ConfigurationFailures) {
    const auto fails = static_cast<HRESULT>(0x80004005);
    // Each case changes one answer of a working system transform and names the exact error
    // expected. The stage in the low-latency texts matters as well: a bad read-back is found at
    // before_media_types, the first of the three probes.
    struct Case {
        const char* name;
        FakeTransform::Script script;
        std::string error;
    };
    std::vector<Case> cases;
    {
        FakeTransform::Script s;
        s.d3d11_aware = false;
        cases.push_back({"not D3D11-aware", s, "system H.264 decoder is not D3D11-aware"});
    }
    {
        FakeTransform::Script s;
        s.output_subtypes = {MFVideoFormat_YUY2};
        cases.push_back({"no NV12", s, "Media Foundation H.264 decoder did not offer NV12 output"});
    }
    {
        // With no types to offer, the list ends at once in a general failure. This must be
        // reported as a failed enumeration and not as a decoder without NV12, which is the case
        // just above.
        FakeTransform::Script s;
        s.output_subtypes = {};
        s.after_output_types = fails;
        cases.push_back({"enumeration fails", s, "enumerate decoder output types failed (0x80004005)"});
    }
    {
        FakeTransform::Script s;
        s.codec_api = false;
        cases.push_back({"no codec API", s, "H.264 decoder does not expose ICodecAPI (0x80004002)"});
    }
    {
        // The value 1 looks right, but VT_I4 is not a type the check accepts, so the state is
        // unknown and configuration fails.
        FakeTransform::Script s;
        s.low_latency_readback = std::pair<VARTYPE, LONGLONG>{VT_I4, 1};
        cases.push_back(
            {"VT_I4 read back", s,
             "Media Foundation H.264 decoder did not retain low-latency mode at before_media_types "
             "(ICodecAPI=unknown, MF_LOW_LATENCY=true)"});
    }
    {
        // In a VT_BOOL the value 1 is not VARIANT_TRUE, so this counts as switched off. The last
        // part of the test uses the proper value, -1, and succeeds.
        FakeTransform::Script s;
        s.low_latency_readback = std::pair<VARTYPE, LONGLONG>{VT_BOOL, 1};
        cases.push_back(
            {"VT_BOOL 1", s,
             "Media Foundation H.264 decoder did not retain low-latency mode at before_media_types "
             "(ICodecAPI=false, MF_LOW_LATENCY=true)"});
    }
    {
        FakeTransform::Script s;
        s.message_results[MFT_MESSAGE_NOTIFY_START_OF_STREAM] = fails;
        cases.push_back({"start of stream refused", s, "MFT start of stream failed (0x80004005)"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        source->system = make_fake<FakeTransform>(c.script);
        auto decoder = backend();
        std::string error;
        EXPECT_FALSE(decoder->configure(stream_config(), error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(decoder->streaming());
    }
    // VARIANT_TRUE as a boolean is effective.
    FakeTransform::Script s;
    s.low_latency_readback = std::pair<VARTYPE, LONGLONG>{VT_BOOL, VARIANT_TRUE};
    source->system = make_fake<FakeTransform>(s);
    auto decoder = backend();
    std::string error;
    EXPECT_TRUE(decoder->configure(stream_config(), error)) << error;
}

TEST_F(DecoderTest, ResolutionLimitAndProfiles) {
    // Each size breaks the limit in one dimension only, so both comparisons are exercised.
    for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{4097, 1080}, {1920, 2305}}) {
        auto decoder = backend();
        std::string error;
        // Cleared for each size, so that an empty list afterwards shows that the limit is checked
        // before the video device is asked anything.
        video->asked.clear();
        EXPECT_FALSE(decoder->configure(stream_config(w, h), error));
        EXPECT_EQ(error, "H.264 stream exceeds the Media Foundation decoder limit of 4096x2304");
        EXPECT_TRUE(video->asked.empty()) << "the device is not queried";
    }
    {
        auto decoder = backend();
        std::string error;
        // The limit itself is allowed, and now the device is queried with the stream's own width
        // and the NV12 output format.
        EXPECT_TRUE(decoder->configure(stream_config(4096, 2304), error)) << error;
        ASSERT_FALSE(video->asked.empty());
        EXPECT_EQ(video->asked.back().SampleWidth, 4096u);
        EXPECT_EQ(video->asked.back().OutputFormat, DXGI_FORMAT_NV12);
    }
    video->profiles = {GUID_NULL};
    // Starts an empty log so that the capability record counted below can only come from the
    // attempt without an H.264 profile.
    restart_log();
    auto decoder = backend();
    std::string error;
    EXPECT_FALSE(decoder->configure(stream_config(), error));
    EXPECT_EQ(error, decoder::no_dxva_configuration_text(1920, 1080));
    const auto capability = records("decoder_resolution_capability");
    ASSERT_EQ(capability.size(), 1u);
    EXPECT_EQ(capability[0].level, "error");
    EXPECT_EQ(field(capability[0], "h264_profiles"), "0");
    EXPECT_EQ(field(capability[0], "selected_profile"), "none");
    EXPECT_EQ(field(capability[0], "software_fallback"), "disabled");
}

TEST_F(DecoderTest, SampleCountsFallBackToTheTransformsAttributes) {
    for (const bool transform_has_counts : {true, false}) {
        SCOPED_TRACE(transform_has_counts);
        restart_log();
        FakeTransform::Script s;
        // The transform offers no output stream attributes, so the report has to look for the
        // sample counts in the transform's own attributes.
        s.stream_attributes = false;
        auto transform = make_fake<FakeTransform>(s);
        source->system = transform;
        auto decoder = backend();
        std::string error;
        // The steps are called one by one instead of through configure, which also requests the
        // output pool and would write the counts in both runs.
        ASSERT_TRUE(decoder->create_system_transform(error)) << error;
        if (!transform_has_counts) {
            // Without a count to read, the report must still succeed and write unavailable, so
            // that a missing value cannot be mistaken for a count of 0.
            transform->attributes()->refuse_set = std::pair(MF_SA_MINIMUM_OUTPUT_SAMPLE_COUNT, E_FAIL);
        } else {
            decoder->request_output_pool();  // writes the counts on the transform
        }
        ASSERT_TRUE(decoder->report_output_stream(error)) << error;
        const auto stream = records("decoder_output_stream");
        ASSERT_EQ(stream.size(), 1u);
        if (transform_has_counts) {
            EXPECT_EQ(field(stream[0], "sample_count_source"), "transform_attributes");
            EXPECT_EQ(field(stream[0], "minimum_output_sample_count"), "1");
        } else {
            EXPECT_EQ(field(stream[0], "sample_count_source"), "unavailable");
            EXPECT_EQ(field(stream[0], "minimum_output_sample_count"), "unavailable");
        }
    }
}

// --- recovery -------------------------------------------------------------------------------

TEST_F(DecoderTest, FlushAndStreamBoundaryReset) {
    auto decoder = backend();
    std::string error;
    EXPECT_FALSE(decoder->reset_at_stream_boundary(error));
    EXPECT_EQ(error, "decoder has no active stream configuration to reset");
    ASSERT_TRUE(decoder->configure(stream_config(), error)) << error;
    // Drops the messages from configuration, so that the comparison below covers the recovery
    // alone.
    system_->messages.clear();
    decoder->recover_after_decode_failure();
    // The two ways back differ for a synchronous transform: recovery after a failed decode sends
    // only the flush, while a stream boundary also sends the start of stream. An event-driven
    // transform needs that start in both cases, as FlushesDropStaleEventsAndRestart shows.
    EXPECT_EQ(system_->messages, std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_COMMAND_FLUSH})
        << "the system transform gets no start-of-stream after a flush";
    system_->messages.clear();
    ASSERT_TRUE(decoder->reset_at_stream_boundary(error)) << error;
    EXPECT_EQ(system_->messages,
              (std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_COMMAND_FLUSH, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
    EXPECT_TRUE(decoder->discontinuity_pending());
}

TEST_F(DecoderTest, RuntimeFallbackToTheSystemTransform) {
    // Two runs with the same hardware transform; only the system transform behind it changes. In
    // the second it is not D3D11-aware, so the fallback fails as well.
    for (const bool system_works : {true, false}) {
        SCOPED_TRACE(system_works);
        restart_log();
        auto hardware = make_fake<FakeTransform>(hardware_script());
        source->hardware = {make_fake<FakeActivate>(hardware, L"Vendor H.264 MFT")};
        FakeTransform::Script system = system_script();
        system.d3d11_aware = system_works;
        source->system = make_fake<FakeTransform>(system);
        auto decoder = backend();
        std::string error;
        ASSERT_TRUE(decoder->configure(stream_config(), error)) << error;
        ASSERT_TRUE(decoder->hardware_mft());
        // Called directly with a reason that decode would otherwise supply. The reason must appear
        // unchanged both in the record and in the error text.
        decoder->runtime_fallback(
            "asynchronous hardware MFT rejected ProcessInput after METransformNeedInput", error);
        EXPECT_EQ(hardware->shutdowns, 1);
        const auto fallback = records("decoder_hardware_mft_runtime_fallback");
        ASSERT_EQ(fallback.size(), 1u);
        EXPECT_EQ(
            fallback[0].fields,
            (Fields{{"candidate", "Vendor H.264 MFT"},
                    {"reason", "asynchronous hardware MFT rejected ProcessInput after METransformNeedInput"},
                    {"fallback", "Microsoft H.264 Video Decoder MFT with DXVA"},
                    {"recovery", "flush_and_request_new_IDR"}}));
        if (system_works) {
            // An error text is set even though the switch worked. The picture being decoded is
            // lost, and the caller has to learn that a new IDR is needed before the new transform
            // can continue.
            EXPECT_EQ(error,
                      "hardware MFT failed (asynchronous hardware MFT rejected ProcessInput after "
                      "METransformNeedInput); switched to the DXVA system MFT and requested a new IDR");
            EXPECT_TRUE(decoder->streaming());
            EXPECT_FALSE(decoder->hardware_mft());
        } else {
            EXPECT_EQ(
                error,
                "hardware MFT failed (asynchronous hardware MFT rejected ProcessInput after "
                "METransformNeedInput); DXVA system-MFT fallback also failed (system H.264 decoder is not "
                "D3D11-aware)");
            // After both transforms have failed, the decoder must not look active: streaming is
            // false and a stream boundary reset is refused.
            EXPECT_FALSE(decoder->streaming());
            EXPECT_FALSE(decoder->reset_at_stream_boundary(error));
        }
    }
}

// --- decoding (synchronous model) ------------------------------------------------------------

core::AccessUnit access_unit(std::uint64_t sequence, bool keyframe) {
    // The timing values and the payload are derived from the sequence number, so a swapped field
    // or a frame paired with the wrong unit shows up. Sequence 2 gives a pts of 1066666 us, a send
    // time of 1066766, a receive time of 779 and 66 payload bytes of value 2.
    core::AccessUnit unit;
    unit.timing.sequence = sequence;
    unit.timing.pts_us = 1000000 + sequence * 33333;
    unit.timing.send_time_us = unit.timing.pts_us + 100;
    unit.timing.receive_time_us = 777 + sequence;
    unit.config_generation = 3;
    unit.keyframe = keyframe;
    unit.rotation = 1;
    unit.mirrored = true;
    unit.payload.assign(64 + sequence, static_cast<std::uint8_t>(sequence));
    unit.timing.received_ns = 5000 + static_cast<std::int64_t>(sequence);
    unit.timing.decode_submitted_ns = 6000 + static_cast<std::int64_t>(sequence);
    return unit;
}

// Adds a decoder that is ready to decode and collects what it delivers. The callback refers to the
// fixture's frames vector, so the decoder must not outlive the fixture; held in a local variable,
// it does not.
class DecodeTest : public DecoderTest {
protected:
    // A configured decoder on a system transform that provides its samples.
    std::unique_ptr<MediaFoundationDecoder> configured(FakeTransform::Script script,
                                                       core::StreamConfig config = stream_config()) {
        // The fake transform creates its output textures on the real device, so format, bind flags
        // and size can be read back from a genuine texture.
        script.output_device = real;
        // The flag 0x100 means that the transform provides its own samples. It is added only when
        // the script has no flags of its own, and a test clears provides before calling this to
        // make the decoder supply the surfaces.
        if (script.stream_flags == 0 && provides) script.stream_flags = 0x100;
        system_ = make_fake<FakeTransform>(script);
        source->system = system_;
        auto decoder = std::make_unique<MediaFoundationDecoder>(*log, source);
        std::string error;
        EXPECT_TRUE(decoder->initialize(
            device.Get(), [this](DecodedFrame f) { frames.push_back(std::move(f)); }, error));
        EXPECT_TRUE(decoder->configure(config, error)) << error;
        return decoder;
    }
    bool provides = true;
    std::vector<DecodedFrame> frames;
};

TEST_F(DecodeTest, OnePictureForEachUnitWithItsFields) {
    auto decoder = configured(system_script());
    std::string error;
    for (std::uint64_t s = 1; s <= 4; ++s)
        ASSERT_TRUE(decoder->decode(access_unit(s, s == 1), error)) << error;
    ASSERT_EQ(frames.size(), 4u);
    // The second frame is examined, because the first is a keyframe and a mix-up between
    // neighbours would be harder to notice there.
    const DecodedFrame& f = frames[1];
    const core::AccessUnit want = access_unit(2, false);
    EXPECT_EQ(f.timing.sequence, 2u);
    EXPECT_EQ(f.timing.pts_us, want.timing.pts_us);
    EXPECT_EQ(f.timing.send_time_us, want.timing.send_time_us);
    EXPECT_EQ(f.timing.receive_time_us, want.timing.receive_time_us);
    EXPECT_EQ(f.config_generation, 3u);
    EXPECT_FALSE(f.keyframe);
    EXPECT_EQ(f.rotation, 1);
    EXPECT_TRUE(f.mirrored);
    EXPECT_EQ(f.payload, want.payload) << "moved along";
    EXPECT_EQ(f.timing.received_ns, want.timing.received_ns);
    EXPECT_EQ(f.timing.decode_submitted_ns, want.timing.decode_submitted_ns);
    EXPECT_EQ(f.width, 1920u);
    EXPECT_EQ(f.height, 1080u);
    EXPECT_EQ(f.fps_numerator, 30u);
    EXPECT_TRUE(f.texture && f.sample);
    EXPECT_EQ(f.subresource, 0u);
    // The unit's own entry is taken off the pending list before the frame is delivered, so a
    // decoder that keeps up shows 0 and not 1.
    EXPECT_EQ(f.pending_inputs, 0u);
    EXPECT_FALSE(f.hardware_mft);
    EXPECT_EQ(f.decode_path, decoder::DecodePath::system_mft_dxva);
    EXPECT_GT(f.timing.decoded_ns, 0);

    ASSERT_EQ(system_->inputs.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Sample times are in 100 ns units, ten times the pts in microseconds: sequence 1 has
        // 1033333 us and is submitted as 10333330. matching depends on the transform returning
        // this exact value.
        EXPECT_EQ(system_->inputs[i].time, static_cast<LONGLONG>(access_unit(i + 1, false).timing.pts_us * 10));
        EXPECT_EQ(system_->inputs[i].duration, 333333);
        EXPECT_EQ(system_->inputs[i].clean_point, i == 0 ? 1u : 0u);
        EXPECT_EQ(system_->inputs[i].discontinuity, i == 0 ? 1u : 0u) << "only the first after configure";
    }
    // The discontinuity mark must come back for one sample after each interruption. Sequence 5
    // lands at index 4 with the mark and sequence 6 without it; sequence 7 has it again, this time
    // because of the flush.
    ASSERT_TRUE(decoder->reset_at_stream_boundary(error)) << error;
    ASSERT_TRUE(decoder->decode(access_unit(5, true), error)) << error;
    ASSERT_TRUE(decoder->decode(access_unit(6, false), error)) << error;
    EXPECT_EQ(system_->inputs[4].discontinuity, 1u) << "the first after a reset";
    EXPECT_EQ(system_->inputs[5].discontinuity, 0u);
    decoder->recover_after_decode_failure();
    ASSERT_TRUE(decoder->decode(access_unit(7, true), error)) << error;
    EXPECT_EQ(system_->inputs[6].discontinuity, 1u) << "and after a flush";

    // Neither the stream boundary nor the recovery counts as a new configuration, so the
    // first-output record is not written again.
    EXPECT_EQ(records("decoder_first_output").size(), 1u);
    const auto telemetry = records("decoder_path_active");
    ASSERT_EQ(telemetry.size(), 2u) << "configuration, then the first picture";
    EXPECT_EQ(telemetry[1].level, "info");
    EXPECT_EQ(field(telemetry[1], "phase"), "first_output");
    EXPECT_EQ(field(telemetry[1], "decode_path"), "DXVA_D3D11");
    // The number of fields and the name of the last one guard the layout of the record; adding a
    // field means changing both checks.
    EXPECT_EQ(telemetry[1].fields.size(), 37u);
    EXPECT_EQ(telemetry[1].fields.back().first, "need_more_input_results");
}

// At 30000/1001 the exact duration is 333666.67 units of 100 ns. The fraction is dropped, so the
// sample carries 333666.
TEST_F(DecodeTest, DurationIsTruncated) {
    core::StreamConfig config = stream_config();
    config.fps_numerator = 30000;
    config.fps_denominator = 1001;
    auto decoder = configured(system_script(), config);
    std::string error;
    ASSERT_TRUE(decoder->decode(access_unit(1, true), error)) << error;
    EXPECT_EQ(system_->inputs[0].duration, 333666);
}

TEST_F(DecodeTest, TransformAnswersThatStillDeliver) {
    // The queues hold the answers the transform gives before it returns to normal behaviour; an
    // empty queue means normal from the start. Each of these cases is a passing disturbance that
    // decode must ride out within the same call, still delivering one picture.
    const struct {
        const char* name;
        std::deque<HRESULT> input, output;
        std::size_t probes_for_stream_change;
    } cases[] = {
        {"not accepting, then accepted", {MF_E_NOTACCEPTING}, {}, 0},
        {"stream change", {}, {MF_E_TRANSFORM_STREAM_CHANGE}, 1},
        {"four empty answers", {}, {S_OK, S_OK, S_OK, S_OK}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        frames.clear();
        FakeTransform::Script script = system_script();
        script.input_results = c.input;
        script.output_results = c.output;
        auto decoder = configured(script);
        std::string error;
        EXPECT_TRUE(decoder->decode(access_unit(1, true), error)) << error;
        EXPECT_EQ(frames.size(), 1u);
        std::size_t stream_change = 0;
        // A stream change makes the decoder set the output type again, which could lose the
        // low-latency setting, so the setting is probed once more at that point.
        for (const auto& r : records("decoder_low_latency_probe"))
            stream_change += field(r, "stage") == "stream_change";
        EXPECT_EQ(stream_change, c.probes_for_stream_change);
    }
}

TEST_F(DecodeTest, TransformAnswersThatFail) {
    // The first two cases sit just past the tolerance: four empty answers still deliver in the
    // test above, and the fifth ends the decode. Without such a bound, a transform repeating the
    // same answer would keep decode in its loop for ever.
    const struct {
        const char* name;
        std::deque<HRESULT> output;
        std::string error;
    } cases[] = {
        {"five empty answers",
         {S_OK, S_OK, S_OK, S_OK, S_OK},
         "H.264 ProcessOutput repeatedly returned S_OK without a sample or MF_E_TRANSFORM_NEED_MORE_INPUT"},
        {"five stream changes", std::deque<HRESULT>(5, MF_E_TRANSFORM_STREAM_CHANGE),
         "H.264 ProcessOutput repeatedly reported a stream change"},
        {"output failure", {static_cast<HRESULT>(0x80004005)}, "H.264 ProcessOutput failed (0x80004005)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        frames.clear();
        FakeTransform::Script script = system_script();
        script.output_results = c.output;
        auto decoder = configured(script);
        std::string error;
        EXPECT_FALSE(decoder->decode(access_unit(1, true), error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(frames.empty());
        // An entry left behind would be matched against a later output and would use up one of the
        // 16 places for waiting units.
        EXPECT_EQ(decoder->pending_inputs(), 0u) << "a failed decode leaves nothing pending";
    }
    auto decoder = configured(system_script());
    std::string error;
    // The size is checked before any sample is built, so the transform receives no input from a
    // unit that is refused.
    core::AccessUnit empty = access_unit(1, true);
    empty.payload.clear();
    EXPECT_FALSE(decoder->decode(std::move(empty), error));
    EXPECT_EQ(error, "compressed access unit has an invalid size");
    EXPECT_TRUE(system_->inputs.empty()) << "the transform was not touched";
}

TEST_F(DecodeTest, OwnSurfacesWhenTheTransformProvidesNone) {
    provides = false;
    auto decoder = configured(system_script());
    // Forgets textures created during configuration, so that the count below covers the decode
    // alone.
    device->textures.clear();
    std::string error;
    // The decode is expected to fail although the surface is well formed: NV12, bound for decoding
    // and of the right size. The one condition not met is that the system transform provides the
    // surface itself, shown as transform_provided=false in the error.
    EXPECT_FALSE(decoder->decode(access_unit(1, true), error));
    ASSERT_EQ(device->textures.size(), 1u) << "one surface per ProcessOutput that got a picture";
    const D3D11_TEXTURE2D_DESC& own = device->textures[0];
    EXPECT_EQ(own.Format, DXGI_FORMAT_NV12);
    EXPECT_EQ(own.BindFlags, static_cast<UINT>(D3D11_BIND_DECODER | D3D11_BIND_SHADER_RESOURCE));
    EXPECT_EQ(own.Width, 1920u);
    EXPECT_EQ(own.Height, 1080u);
    ASSERT_EQ(system_->own_samples.size(), 1u);
    // The system transform must provide its surfaces itself to count as hardware-backed.
    EXPECT_EQ(error, decoder::unverified_surface_text(false, false, true, true));
}

TEST_F(DecodeTest, MatchingDropsInputsTheDecoderSkipped) {
    FakeTransform::Script script = system_script();
    // The outputs for sequences 1 and 2 are swallowed, and the third picture carries the time of
    // sequence 3. It matches index 2 of the pending list, so the two older entries are discarded
    // and the frame gets the fields of its own unit instead of those of the oldest.
    script.hold_outputs = 2;  // the first two never come out
    auto decoder = configured(script);
    std::string error;
    for (std::uint64_t s = 1; s <= 3; ++s)
        ASSERT_TRUE(decoder->decode(access_unit(s, s == 1), error)) << error;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timing.sequence, 3u);
    EXPECT_EQ(decoder->unmatched_inputs(), 2u);
    const auto discarded = records("decoder_unmatched_inputs_discarded");
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(field(discarded[0], "count"), "2");
    const auto growth = records("decoder_internal_buffer_growth");
    // The list grows to 1, 2 and 3. A single waiting unit is normal and is not logged, so the
    // records start at 2.
    ASSERT_EQ(growth.size(), 2u) << "new maxima from 2 up";
    EXPECT_EQ(field(growth[0], "pending_inputs"), "2");
    EXPECT_EQ(field(growth[1], "pending_inputs"), "3");
    const auto first = records("decoder_first_output");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(field(first[0], "timestamp_match_index"), "2");
}

TEST_F(DecodeTest, UnreadableTimeTakesTheOldestAndWarnsOnce) {
    FakeTransform::Script script = system_script();
    // The output carries no time, so nothing can be matched and the oldest waiting unit is used.
    // Here this gives the right unit, because each picture comes out before the next unit goes in.
    script.stamp_time = false;
    auto decoder = configured(script);
    std::string error;
    for (std::uint64_t s = 1; s <= 3; ++s)
        ASSERT_TRUE(decoder->decode(access_unit(s, s == 1), error)) << error;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].timing.sequence, 1u);
    const auto unmatched = records("decoder_output_timestamp_unmatched");
    // Three pictures lack a time, but the warning is written once, which keeps a long stream from
    // filling the log.
    ASSERT_EQ(unmatched.size(), 1u);
    EXPECT_EQ(unmatched[0].fields, (Fields{{"get_sample_time_result", "0xC00D36C8"},
                                           {"output_pts_100ns", "unavailable"},
                                           {"fallback", "oldest_pending_input"}}));
}

TEST_F(DecodeTest, AccessUnitsWithoutOutputAreBounded) {
    FakeTransform::Script script = system_script();
    // The transform holds back more outputs than the test sends inputs, so the pending list can
    // only grow.
    script.hold_outputs = 1000;
    auto decoder = configured(script);
    std::string error;
    for (std::uint64_t s = 1; s <= 16; ++s)
        ASSERT_TRUE(decoder->decode(access_unit(s, s == 1), error)) << error;
    // The 17th unit is refused before it is added, so the count stays at 16. Unlike the failures
    // in TransformAnswersThatFail, this one leaves the waiting units in place.
    EXPECT_FALSE(decoder->decode(access_unit(17, false), error));
    EXPECT_EQ(error, "H.264 decoder holds more than 16 access units without output");
    EXPECT_EQ(decoder->pending_inputs(), 16u);
}

TEST_F(DecodeTest, OnlyHardwareBackedNv12SurfacesAreDelivered) {
    // The transform provides the surface in all three cases, and one property is wrong each time.
    // A width of 0 leaves the stream's own size, while 64 is used for both sides. The BGRA case
    // has the same text as the first one because the message has no field for the format; its
    // render-target binding shows as decoder_bind=false.
    const struct {
        const char* name;
        DXGI_FORMAT format;
        UINT bind;
        UINT width;
        std::string error;
    } cases[] = {
        {"NV12 without decoder bind", DXGI_FORMAT_NV12, 0, 0,
         decoder::unverified_surface_text(false, true, false, true)},
        {"BGRA", DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET, 0,
         decoder::unverified_surface_text(false, true, false, true)},
        {"too small", DXGI_FORMAT_NV12, D3D11_BIND_DECODER, 64,
         decoder::unverified_surface_text(false, true, true, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        frames.clear();
        FakeTransform::Script script = system_script();
        script.output_format = c.format;
        script.output_bind = c.bind;
        script.output_width = c.width;
        script.output_height = c.width;
        auto decoder = configured(script);
        std::string error;
        EXPECT_FALSE(decoder->decode(access_unit(1, true), error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(frames.empty());
        const auto telemetry = records("decoder_path_active");
        // The rejected picture is still reported, as the second path record after the one from
        // configuration. Its level is error, so the log shows why no frame arrived.
        ASSERT_EQ(telemetry.size(), 2u);
        EXPECT_EQ(telemetry[1].level, "error");
        EXPECT_EQ(field(telemetry[1], "decode_path"), "software_or_unverified");
    }
}

// --- decoding (event-driven model) ---------------------------------------------------------------

class EventDrivenTest : public DecodeTest {
protected:
    // A configured decoder on an event-driven hardware transform providing its samples; the
    // system transform behind it is ready for a fallback.
    std::unique_ptr<MediaFoundationDecoder> configured_hardware(FakeTransform::Script script) {
        script.output_device = real;
        script.stream_flags = 0x100;
        hardware = make_fake<FakeTransform>(script);
        source->hardware = {make_fake<FakeActivate>(hardware, L"Vendor H.264 MFT")};
        FakeTransform::Script system = system_script();
        system.output_device = real;
        system.stream_flags = 0x100;
        // The system transform is complete and separate from the hardware one, so after a fallback
        // each can be checked for what it received.
        system_ = make_fake<FakeTransform>(system);
        source->system = system_;
        auto decoder = std::make_unique<MediaFoundationDecoder>(*log, source);
        // The wait is short so that a silent transform ends a test quickly. The expected text
        // "within 300 ms" in the fallback test depends on this number.
        decoder->set_need_input_timeout_ms(300);
        std::string error;
        EXPECT_TRUE(decoder->initialize(
            device.Get(), [this](DecodedFrame f) { frames.push_back(std::move(f)); }, error));
        EXPECT_TRUE(decoder->configure(stream_config(), error)) << error;
        EXPECT_TRUE(decoder->hardware_mft());
        return decoder;
    }
    // A decode that must come back: a wait for input without a bound would otherwise hold the
    // test until CTest's time-out. Past the bound the test fails saying so, and the transform is
    // made to ask for input so that the decode can end.
    bool bounded_decode(MediaFoundationDecoder& decoder, core::AccessUnit unit, std::string& error) {
        // The decode runs on another thread so that this one can watch the clock. The lambda
        // refers to the arguments and to the error text, which stay valid because the function
        // does not return before the result has been fetched.
        auto running = std::async(std::launch::async, [&] { return decoder.decode(std::move(unit), error); });
        if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "decode did not return within 60 s: the wait for METransformNeedInput has no bound";
            // The stuck decode has to be ended, since destroying the future would wait for it as
            // well. The event is posted repeatedly because a single one may be consumed without
            // letting the decode finish.
            while (running.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
                hardware->post(METransformNeedInput, S_OK);
        }
        return running.get();
    }
    ComPtr<FakeTransform> hardware;
};

TEST_F(EventDrivenTest, PicturesLeaveWithTheirOwnDecode) {
    FakeTransform::Script script = hardware_script();
    // An event type the decoder does not know must be logged and skipped. If it were treated as a
    // failure, the test would end on the system transform, and the decode path checks below would
    // fail.
    script.extra_events_at_start = {MEUnknown + 12345};
    auto decoder = configured_hardware(script);
    std::string error;
    for (std::uint64_t s = 1; s <= 5; ++s) {
        ASSERT_TRUE(decoder->decode(access_unit(s, s == 1), error)) << error;
        // The count is checked after each unit: decode has to wait for the output of the unit it
        // just submitted, and not hand it over during the next call.
        EXPECT_EQ(frames.size(), s) << "not a frame late";
    }
    EXPECT_EQ(frames.back().decode_path, decoder::DecodePath::hardware_async_mft);
    EXPECT_TRUE(frames.back().hardware_mft);
    EXPECT_EQ(field(records("decoder_path_active").back(), "decode_path"), "hardware_vendor_MFT_D3D11");
    const auto ignored = records("decoder_async_event_ignored");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(field(ignored[0], "event_type"), std::to_string(MEUnknown + 12345));
    EXPECT_EQ(hardware->inputs[0].discontinuity, 1u);
    EXPECT_EQ(hardware->inputs[1].discontinuity, 0u);
}

TEST_F(EventDrivenTest, InputRequestsFromAnotherThreadWakeTheWait) {
    FakeTransform::Script script = hardware_script();
    // The request for input arrives 50 ms late and from another thread, so decode is already
    // waiting and has to be woken by the event.
    script.need_input_delay_ms = 50;
    auto decoder = configured_hardware(script);
    decoder->set_need_input_timeout_ms(10000);  // this test is about the wake-up, not the bound
    // No fallback record may appear, since a wait that ended by time-out would also have gone on
    // with the system transform and still delivered pictures.
    std::string error;
    for (std::uint64_t s = 1; s <= 4; ++s)
        ASSERT_TRUE(decoder->decode(access_unit(s, s == 1), error)) << error;
    EXPECT_EQ(frames.size(), 4u);
    EXPECT_EQ(records("decoder_hardware_mft_runtime_fallback").size(), 0u);
}

TEST_F(EventDrivenTest, MisbehaviourFallsBackToTheSystemTransform) {
    const std::string switched = "); switched to the DXVA system MFT and requested a new IDR";
    struct Case {
        const char* name;
        FakeTransform::Script script;
        std::string reason;
    };
    std::vector<Case> cases;
    {
        FakeTransform::Script s = hardware_script();
        // There is only one input stream, number 0, so a request for stream 1 cannot be answered.
        s.need_input_stream = 1;
        cases.push_back(
            {"NeedInput for stream 1", s, "METransformNeedInput referenced an invalid input stream"});
    }
    {
        FakeTransform::Script s = hardware_script();
        s.have_output_status = static_cast<HRESULT>(0x80004005);
        cases.push_back({"failure status", s, "asynchronous decoder event reported failure (0x80004005)"});
    }
    {
        FakeTransform::Script s = hardware_script();
        // The same answer is tolerated from a synchronous transform, which is drained and asked
        // again. Here the transform has just requested input, so refusing it breaks the event
        // contract.
        s.input_results = {MF_E_NOTACCEPTING};
        cases.push_back({"not accepting after NeedInput", s,
                         "asynchronous hardware MFT rejected ProcessInput after METransformNeedInput"});
    }
    {
        FakeTransform::Script s = hardware_script();
        // HaveOutput promises a picture, so asking for more input instead is a failure here,
        // whereas for a synchronous transform it is the normal end of the drain.
        s.output_results = {MF_E_TRANSFORM_NEED_MORE_INPUT};
        cases.push_back(
            {"need more input on HaveOutput", s,
             "asynchronous hardware MFT returned MF_E_TRANSFORM_NEED_MORE_INPUT for a HaveOutput event"});
    }
    {
        FakeTransform::Script s = hardware_script();
        s.need_inputs_after = 0;  // asks for input once, never again
        cases.push_back(
            {"silent after one input", s, "asynchronous hardware MFT did not request input within 300 ms"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart_log();
        frames.clear();
        auto decoder = configured_hardware(c.script);
        std::string error;
        bool ok = true;
        // Up to three units are sent because some faults do not show on the first. The silent
        // transform accepts unit 1 with its only request, and the wait runs out on unit 2. The
        // loop stops at the first failure, so a second decode cannot overwrite the error text.
        for (std::uint64_t s = 1; s <= 3 && ok; ++s) ok = bounded_decode(*decoder, access_unit(s, true), error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "hardware MFT failed (" + c.reason + switched);
        EXPECT_EQ(records("decoder_hardware_mft_runtime_fallback").size(), 1u);
        EXPECT_EQ(hardware->shutdowns, 1) << "IMFShutdown once";
        EXPECT_FALSE(decoder->hardware_mft());
        // The decoder must be usable at once after the failed call: the next keyframe goes through
        // the system transform without another configure from outside.
        const std::size_t before = frames.size();
        ASSERT_TRUE(decoder->decode(access_unit(10, true), error)) << error;
        EXPECT_EQ(frames.size(), before + 1);
        EXPECT_EQ(frames.back().decode_path, decoder::DecodePath::system_mft_dxva);
        EXPECT_EQ(field(records("decoder_path_active").back(), "decode_path"), "DXVA_D3D11");
        // The fallback starts the output records afresh. If the hardware delivered a picture
        // before it failed, there are two first-output records, otherwise one.
        EXPECT_EQ(records("decoder_first_output").size(), before == 0 ? 1u : 2u) << "the first output again";
    }
}

TEST_F(EventDrivenTest, FailedFallbackLeavesNoTransform) {
    FakeTransform::Script script = hardware_script();
    script.need_input_stream = 1;
    auto decoder = configured_hardware(script);
    FakeTransform::Script broken = system_script();
    broken.d3d11_aware = false;
    // The source is changed after configuration, so the hardware transform starts normally and
    // only the later fallback meets the broken system transform.
    source->system = make_fake<FakeTransform>(broken);
    std::string error;
    EXPECT_FALSE(decoder->decode(access_unit(1, true), error));
    EXPECT_EQ(error,
              "hardware MFT failed (METransformNeedInput referenced an invalid input stream); DXVA "
              "system-MFT fallback "
              "also failed (system H.264 decoder is not D3D11-aware)");
    // The second unit gets a different error from the first: there is no longer a transform, so
    // decode stops at its own check and does not start another fallback.
    EXPECT_FALSE(decoder->decode(access_unit(2, true), error));
    EXPECT_EQ(error, "decoder has no active stream configuration");
}

TEST_F(EventDrivenTest, FlushesDropStaleEventsAndRestart) {
    auto decoder = configured_hardware(hardware_script());
    std::string error;
    ASSERT_TRUE(decoder->decode(access_unit(1, true), error)) << error;
    // A NeedInput and a HaveOutput left over from before the flush must not survive it.
    hardware->post(METransformHaveOutput, S_OK);
    // Only the messages caused by the reset are to be compared.
    hardware->messages.clear();
    ASSERT_TRUE(decoder->reset_at_stream_boundary(error)) << error;
    EXPECT_EQ(hardware->messages,
              (std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_COMMAND_FLUSH, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
    EXPECT_EQ(hardware->queued_events(), 1u) << "only the restart's own NeedInput is left";
    hardware->post_need_input();  // give back the one just taken
    ASSERT_TRUE(decoder->decode(access_unit(2, true), error)) << error;
    // A stale HaveOutput would have made the decoder ask for a picture that does not exist and
    // then fall back, so the absence of that record shows that the old events were dropped.
    EXPECT_EQ(records("decoder_hardware_mft_runtime_fallback").size(), 0u);

    // recover on an event-driven transform restarts it after the flush.
    restart_log();
    // The helper replaces hardware with a new transform, so from here the messages belong to the
    // second decoder, although the first one still exists.
    auto second = configured_hardware(hardware_script());
    hardware->messages.clear();
    second->recover_after_decode_failure();
    EXPECT_EQ(hardware->messages,
              (std::vector<MFT_MESSAGE_TYPE>{MFT_MESSAGE_COMMAND_FLUSH, MFT_MESSAGE_NOTIFY_START_OF_STREAM}));
}

TEST_F(EventDrivenTest, RestartFailureAfterAFlushIsLogged) {
    auto decoder = configured_hardware(hardware_script());
    // From now on the transform refuses to restart.
    hardware->refuse_restart = static_cast<HRESULT>(0x80004005);
    // The call takes no error argument, so a refused restart is visible only through the log
    // record checked here.
    decoder->recover_after_decode_failure();
    const auto failed = records("decoder_async_restart_after_flush_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields, (Fields{{"hresult", "0x80004005"}}));
}

// --- the real platform ------------------------------------------------------------------------

TEST_F(DecoderTest, RealPlatformPieces) {
    // No source is passed and the device is the unwrapped one, so the calls reach Media Foundation
    // itself instead of the fakes.
    MediaFoundationDecoder decoder(*log, nullptr);
    std::string error;
    ASSERT_TRUE(decoder.initialize(
        real.Get(), [](DecodedFrame) {}, error))
        << error;
    // The device answers the query for its video interface with E_NOINTERFACE, so configuration
    // ends at the resolution probe, before any transform is created.
    EXPECT_FALSE(decoder.configure(stream_config(), error));
    EXPECT_EQ(error, "query D3D11 video device for resolution probe failed (0x80004002)");
    // Called directly because configure stopped too early to get here. Whether the system
    // transform can be created depends on the installation, so both outcomes are accepted, but a
    // failure must have one of the two texts below.
    const bool selected = decoder.select_transform(error);
    const auto enumeration = records("decoder_hardware_mft_enumeration");
    ASSERT_EQ(enumeration.size(), 1u);
    EXPECT_EQ(field(enumeration[0], "count"), "0");
    EXPECT_EQ(field(records("decoder_hardware_mft_not_selected")[0], "reason"),
              "no registered H.264 hardware MFT was returned");
    if (!selected) {
        EXPECT_TRUE(error == "create Media Foundation H.264 decoder failed (0x80004005)" ||
                    error == "query decoder D3D11 awareness failed (0xC00D36E6)")
            << error;
    }
}

}  // namespace
}  // namespace velmo::windows
