// The preview renderer under Wine: the real device, swap chain, targets, clear, present, resize
// and sharpen shader; the fake video device, contexts and low-latency swap chain where Wine has
// none, recording what the renderer asks of them and capturing what it presents.
#include "render/preview_renderer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_preview.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/test_window.h"

namespace velmo::windows {
namespace {

using Microsoft::WRL::ComPtr;
using test::Capture;
using test::FakeNv12Texture;
using test::FakeRendererPlatform;
using test::kIdlePixel;
using test::make_fake;
using test::read_records;
using test::Record;
using test::TestWindow;

// Gives each test its own log file and, through make(), a window and a renderer on fakes. Tests
// act through render(), resize() and apply_settings(), then compare three views of the result: the
// log records, the calls the fakes noted and the captured pixels. make() has to come before
// picture(), which creates its texture on the renderer's device. The log is declared before the
// renderer because the renderer is built on a reference to it and must be destroyed first.
class PreviewRendererTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id separates test processes running side by side and the counter separates
        // tests within one. A leftover file under a reused process id is removed so that its
        // records cannot be counted here.
        static int counter = 0;
        log_path = std::filesystem::temp_directory_path() /
                   ("velmo-renderer-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(++counter) + ".jsonl");
        std::filesystem::remove(log_path);
        log.emplace(log_path);
    }
    void TearDown() override {
        // The renderer goes before the log it refers to, and the log goes before its file is
        // deleted.
        renderer.reset();
        log.reset();
        std::filesystem::remove(log_path);
    }

    // A renderer on fakes; platform stays readable.
    bool make(int width, int height, bool context1 = true) {
        // A test may call this twice, but it resets the renderer first so that the old one does
        // not outlive the window replaced here. The log is not replaced, so records of both
        // renderers add up in one file.
        window.emplace(width, height);
        auto owned = std::make_unique<FakeRendererPlatform>(context1);
        // The renderer takes ownership on the next line. This raw pointer, and references obtained
        // through it, are good only as long as that renderer lives.
        platform = owned.get();
        renderer = std::make_unique<PreviewRenderer>(*log, std::move(owned));
        std::string error;
        const bool ok = renderer->initialize(window->child(), error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    std::vector<Record> records(const std::string& event) const {
        std::vector<Record> out;
        // The file is read afresh on each call, so a result is a snapshot: call again after
        // further rendering to see new records.
        for (auto& r : read_records(log_path))
            if (r.event == event) out.push_back(r);
        return out;
    }

    // A real BGRA picture of one colour, described as NV12 unless asked otherwise.
    ComPtr<ID3D11Texture2D> picture(UINT width, UINT height, std::uint32_t bgra = 0xFFFF0000,
                                    std::optional<DXGI_FORMAT> claimed = DXGI_FORMAT_NV12, UINT mips = 1,
                                    UINT array = 1, DXGI_FORMAT real_format = DXGI_FORMAT_B8G8R8A8_UNORM) {
        D3D11_TEXTURE2D_DESC d = test::texture_description(width, height, real_format, array, mips);
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, bgra);
        // Direct3D wants one entry per subresource, mips times array slices. They can all share
        // one pixel buffer because it is sized for the largest mip and holds a single colour.
        std::vector<D3D11_SUBRESOURCE_DATA> data(static_cast<std::size_t>(mips) * array,
                                                 D3D11_SUBRESOURCE_DATA{pixels.data(), width * 4u, 0});
        ComPtr<ID3D11Texture2D> real;
        EXPECT_TRUE(SUCCEEDED(renderer->device()->CreateTexture2D(&d, data.data(), &real)));
        if (!claimed) return real;
        return make_fake<FakeNv12Texture>(real, *claimed);
    }

    DecodedFrame frame(ComPtr<ID3D11Texture2D> texture, std::uint32_t width, std::uint32_t height) {
        DecodedFrame f;
        f.texture = std::move(texture);
        f.width = width;
        f.height = height;
        f.fps_numerator = 30;
        f.fps_denominator = 1;
        return f;
    }

    render::RenderResult render(const DecodedFrame& f, std::string* error_out = nullptr) {
        std::string error;
        const render::RenderResult result = renderer->render(f, error);
        // The text is overwritten on success too, so a caller that reuses one string sees it empty
        // again after a good frame.
        if (error_out != nullptr) *error_out = error;
        return result;
    }

    std::filesystem::path log_path;
    std::optional<StructuredLog> log;
    std::optional<TestWindow> window;
    FakeRendererPlatform* platform = nullptr;
    std::unique_ptr<PreviewRenderer> renderer;
};

TEST_F(PreviewRendererTest, InitializesTheLowLatencyChainAndPresentsIdle) {
    ASSERT_TRUE(make(64, 48));
    ASSERT_NE(renderer->device(), nullptr);
    const auto initialized = records("d3d11_initialized");
    ASSERT_EQ(initialized.size(), 1u);
    EXPECT_EQ(initialized[0].field("feature_level"), "11.1");
    EXPECT_EQ(initialized[0].field("video_context1"), "true");
    EXPECT_EQ(initialized[0].field("presentation_transform_path"), "GPU_video_processor");
    // One queued frame at most, set exactly once: a longer queue would add delay to a live
    // picture.
    EXPECT_EQ(platform->swap_chain->latencies, std::vector<UINT>{1});

    // Multithread protection is on: the decoder and the camera share the immediate context.
    ComPtr<ID3D10Multithread> multithread;
    ASSERT_TRUE(SUCCEEDED(renderer->device()->QueryInterface(
        __uuidof(ID3D10Multithread), reinterpret_cast<void**>(multithread.GetAddressOf()))));
    EXPECT_TRUE(multithread->GetMultithreadProtected());

    renderer->present_idle();
    ASSERT_EQ(platform->swap_chain->presents.size(), 1u);
    EXPECT_EQ(platform->swap_chain->presents[0].sync_interval, 0u);
    // With this flag a busy queue makes Present return an error code at once instead of blocking
    // the calling thread.
    EXPECT_EQ(platform->swap_chain->presents[0].flags, static_cast<UINT>(DXGI_PRESENT_DO_NOT_WAIT));
    const Capture& idle = platform->swap_chain->captures.at(0);
    ASSERT_EQ(idle.width, 64u);
    ASSERT_EQ(idle.height, 48u);
    EXPECT_EQ(idle.at(0, 0), kIdlePixel);
    // Opposite corners are checked to show that the clear covers the whole buffer.
    EXPECT_EQ(idle.at(63, 47), kIdlePixel);

    std::string error;
    ASSERT_TRUE(renderer->resize(80, 60, error)) << error;
    ASSERT_EQ(platform->swap_chain->resizes.size(), 1u);
    const auto& resize = platform->swap_chain->resizes[0];
    // Zero buffers and the unknown format tell ResizeBuffers to keep the current count and format.
    // The waitable flag has to be repeated, since ResizeBuffers cannot add or remove it on an
    // existing chain.
    EXPECT_EQ(resize.buffers, 0u);
    EXPECT_EQ(resize.width, 80u);
    EXPECT_EQ(resize.height, 60u);
    EXPECT_EQ(resize.format, DXGI_FORMAT_UNKNOWN);
    EXPECT_EQ(resize.flags, static_cast<UINT>(DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT));
}

// No fake platform is passed in, so the renderer meets the device's own lack of a video interface;
// 0x80004002 is E_NOINTERFACE. The test relies on that lack and would not hold on a device that
// offers the interface.
TEST_F(PreviewRendererTest, WithoutAVideoDeviceInitializeFailsWithItsStage) {
    TestWindow w(64, 48);
    PreviewRenderer plain(*log);
    std::string error;
    EXPECT_FALSE(plain.initialize(w.child(), error));
    EXPECT_EQ(error, "query D3D11 video device failed (0x80004002)");
}

TEST_F(PreviewRendererTest, ZeroAreaWindowHasNoTargetUntilResized) {
    // Initialization succeeds with a zero height, and the device is there to create textures. Only
    // the target is missing, which render() reports as no_target rather than as a failure.
    ASSERT_TRUE(make(100, 0));
    const auto texture = picture(64, 36);
    EXPECT_EQ(render(frame(texture, 64, 36)), render::RenderResult::no_target);
    renderer->present_idle();
    EXPECT_TRUE(platform->swap_chain->presents.empty()) << "nothing to present into";

    std::string error;
    // A zero side counts as success without touching the chain, so a minimized window is not an
    // error.
    ASSERT_TRUE(renderer->resize(0, 40, error)) << error;
    EXPECT_TRUE(platform->swap_chain->resizes.empty()) << "a zero side never reaches ResizeBuffers";
    window->size(64, 40);
    ASSERT_TRUE(renderer->resize(64, 40, error)) << error;
    EXPECT_EQ(render(frame(texture, 64, 36)), render::RenderResult::presented);
}

TEST_F(PreviewRendererTest, ProcessorIsMadeOncePerInputAndSizeAndPresentsThePictureAtItsRectangle) {
    ASSERT_TRUE(make(64, 64));
    // The processor is made by the first render, not by initialize(), because it depends on the
    // frame's size and rate.
    EXPECT_FALSE(renderer->capabilities().processor_ready);
    const auto red = picture(64, 36);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(render(frame(red, 64, 36)), render::RenderResult::presented);
    auto& processing = platform->processing();
    EXPECT_EQ(processing.processors, 1);
    EXPECT_EQ(records("preview_presentation_capabilities").size(), 1u);
    EXPECT_EQ(records("preview_presentation_transform").size(), 1u);
    const auto caps = renderer->capabilities();
    EXPECT_TRUE(caps.processor_ready);
    EXPECT_TRUE(caps.brightness_supported);
    EXPECT_TRUE(caps.sharpness_processor);
    EXPECT_TRUE(caps.sharpness_shader);
    EXPECT_EQ(processing.frame_format, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    EXPECT_EQ(processing.auto_processing, FALSE);

    // Letterboxed: idle bars above and below, the picture in between.
    const RECT where = renderer->destination_rect();
    // The 64x36 picture fits the width at scale 1 and leaves 28 rows, 14 above and 14 below.
    // Bottom is exclusive: row 49 still shows the picture and row 50 is already a bar.
    EXPECT_EQ(where.left, 0);
    EXPECT_EQ(where.top, 14);
    EXPECT_EQ(where.right, 64);
    EXPECT_EQ(where.bottom, 50);
    const Capture& shown = platform->swap_chain->captures.back();
    EXPECT_EQ(shown.at(32, 5), kIdlePixel);
    EXPECT_EQ(shown.at(32, 14), 0xFFFF0000u);
    EXPECT_EQ(shown.at(32, 49), 0xFFFF0000u);
    EXPECT_EQ(shown.at(32, 50), kIdlePixel);

    // Another size, another rate (0 becomes 1), a resize: each a new processor.
    DecodedFrame other = frame(picture(32, 32), 32, 32);
    other.fps_numerator = 0;
    other.fps_denominator = 0;
    ASSERT_EQ(render(other), render::RenderResult::presented);
    ASSERT_EQ(processing.enumerators.size(), 2u);
    EXPECT_EQ(processing.enumerators[1].InputFrameRate.Numerator, 1u);
    EXPECT_EQ(processing.enumerators[1].InputFrameRate.Denominator, 1u);
    // The output size is that of the back buffer, 64, and not that of the 32-pixel input.
    EXPECT_EQ(processing.enumerators[1].OutputWidth, 64u);
    EXPECT_EQ(processing.enumerators[1].Usage, D3D11_VIDEO_USAGE_PLAYBACK_NORMAL);
    ASSERT_EQ(render(other), render::RenderResult::presented);
    EXPECT_EQ(processing.processors, 2);
    std::string error;
    // Even a resize to the same size drops the processor. The next render builds the third one and
    // writes a third capabilities record.
    ASSERT_TRUE(renderer->resize(64, 64, error)) << error;
    EXPECT_FALSE(renderer->capabilities().processor_ready);
    ASSERT_EQ(render(other), render::RenderResult::presented);
    EXPECT_EQ(processing.processors, 3);
    EXPECT_EQ(records("preview_presentation_capabilities").size(), 3u);
}

TEST_F(PreviewRendererTest, InputViewFormatsAndPresentResults) {
    ASSERT_TRUE(make(64, 64));
    auto& processing = platform->processing();
    // Slices from the subresource: 2 mips, 3 array slices, subresource 5 is mip 1 of slice 2.
    DecodedFrame sliced = frame(picture(64, 36, 0xFFFF0000, DXGI_FORMAT_NV12, 2, 3), 64, 36);
    sliced.subresource = 5;
    ASSERT_EQ(render(sliced), render::RenderResult::presented);
    ASSERT_EQ(processing.input_views.size(), 1u);
    // A FourCC of 0 leaves the view's format to the texture itself.
    EXPECT_EQ(processing.input_views[0].FourCC, 0u);
    EXPECT_EQ(processing.input_views[0].ViewDimension, D3D11_VPIV_DIMENSION_TEXTURE2D);
    EXPECT_EQ(processing.input_views[0].Texture2D.MipSlice, 1u);
    EXPECT_EQ(processing.input_views[0].Texture2D.ArraySlice, 2u);
    EXPECT_EQ(records("preview_presentation_transform").at(0).field("input_format"), "NV12");

    // BGRA is processed the same way; another format is refused.
    render::PreviewSettings zoom;
    zoom.digital_zoom = 2;
    renderer->apply_settings(zoom);  // forces the next transform record
    ASSERT_EQ(render(frame(picture(64, 36, 0xFF00FF00, std::nullopt), 64, 36)),
              render::RenderResult::presented);
    EXPECT_EQ(records("preview_presentation_transform").at(1).field("input_format"), "BGRA");
    std::string error;
    EXPECT_EQ(
        render(frame(picture(64, 36, 0, std::nullopt, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM), 64, 36), &error),
        render::RenderResult::failed);
    EXPECT_EQ(error, "decoded texture is neither NV12 nor BGRA");

    struct Case {
        HRESULT scripted;
        render::RenderResult result;
        const char* error;
    };
    // 0x887A000A is DXGI_ERROR_WAS_STILL_DRAWING: the queue is busy, the frame is skipped, and
    // there is no error text because nothing is wrong. 0x887A0005 is DXGI_ERROR_DEVICE_REMOVED, a
    // real failure that carries the stage and the code.
    const Case cases[] = {
        {S_OK, render::RenderResult::presented, ""},
        {static_cast<HRESULT>(0x887A000A), render::RenderResult::still_drawing, ""},
        {static_cast<HRESULT>(0x887A0005), render::RenderResult::failed, "DXGI present failed (0x887A0005)"}};
    const auto texture = picture(64, 36);
    for (const Case& c : cases) {
        platform->swap_chain->present_results.push_back(c.scripted);
        EXPECT_EQ(render(frame(texture, 64, 36), &error), c.result) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(platform->swap_chain->presents.back().flags, static_cast<UINT>(DXGI_PRESENT_DO_NOT_WAIT));
    }

    // A failing processor step ends the frame with its stage text.
    processing.failures["input view"] = E_OUTOFMEMORY;
    // This texture has just been rendered three times, so the failure also shows that an input
    // view is created for the frame instead of being taken from an earlier one.
    EXPECT_EQ(render(frame(texture, 64, 36), &error), render::RenderResult::failed);
    EXPECT_EQ(error, "create decoded video-processor input view failed (0x8007000E)");
}

TEST_F(PreviewRendererTest, RotationMirrorAndTheirAbsence) {
    ASSERT_TRUE(make(64, 64, /*context1=*/false));
    EXPECT_EQ(records("d3d11_initialized").at(0).field("video_context1"), "false");
    auto& processing = platform->processing();
    const auto texture = picture(64, 36);
    DecodedFrame rotated = frame(texture, 64, 36);
    rotated.rotation = 1;
    ASSERT_EQ(render(rotated), render::RenderResult::presented);
    EXPECT_EQ(processing.rotation_enabled, TRUE);
    EXPECT_EQ(processing.rotation, D3D11_VIDEO_PROCESSOR_ROTATION_90);
    EXPECT_FALSE(processing.mirror) << "no mirror call without the version-1 context";
    EXPECT_EQ(records("preview_presentation_capabilities").at(0).field("mirror"), "false");

    std::string error;
    DecodedFrame mirrored = frame(texture, 64, 36);
    mirrored.mirrored = true;
    // A frame that needs mirroring is refused rather than shown the wrong way round. The upright
    // frame at the end of this part still presents, so the refusal depends on what the frame asks
    // for.
    EXPECT_EQ(render(mirrored, &error), render::RenderResult::failed);
    EXPECT_EQ(error, "D3D11 video processor does not support GPU mirroring");

    // Changing the fake's caps has no effect on a processor that already exists, since they are
    // read when one is made. The resize below forces that.
    processing.feature_caps = 0;
    std::string resize_error;
    ASSERT_TRUE(renderer->resize(64, 64, resize_error))
        << resize_error;  // a new processor reads the caps again
    EXPECT_EQ(render(rotated, &error), render::RenderResult::failed);
    EXPECT_EQ(error, "D3D11 video processor does not support GPU rotation");
    EXPECT_EQ(render(frame(texture, 64, 36)), render::RenderResult::presented);

    // With the version-1 context, mirroring is set on both flags and the text says so.
    renderer.reset();
    ASSERT_TRUE(make(64, 64, /*context1=*/true));
    // The local processing reference belongs to the first renderer's platform, so from here on the
    // checks go through platform instead.
    ASSERT_EQ(render(mirrored), render::RenderResult::presented);
    ASSERT_TRUE(platform->processing().mirror);
    EXPECT_EQ(platform->processing().mirror->enabled, TRUE);
    EXPECT_EQ(platform->processing().mirror->horizontal, TRUE);
    EXPECT_EQ(platform->processing().mirror->vertical, FALSE);
    EXPECT_EQ(records("preview_presentation_transform").back().field("mirror_horizontal"), "true");
}

// The renderer clamps what it is given itself: the page and its stand-in renderer are not the
// only callers.
TEST_F(PreviewRendererTest, SettingsOutOfRangeAreClampedAndRecordedClamped) {
    ASSERT_TRUE(make(64, 64));
    render::PreviewSettings wild;
    wild.digital_zoom = 9.0f;
    wild.brightness = -3.0f;
    wild.sharpness = std::nanf("");
    wild.rotation = 7;
    render::PreviewSettings panned;
    panned.digital_zoom = 2.0f;
    panned.pan_x = 5.0f;
    panned.pan_y = -5.0f;
    // No frame is rendered in this loop: apply_settings() clamps, stores and records at once. The
    // expected record is built from the clamped copy, so a log of the raw input would fail.
    for (const render::PreviewSettings& input : {wild, panned}) {
        renderer->apply_settings(input);
        const render::PreviewSettings clamped = render::clamp_settings(input);
        EXPECT_EQ(renderer->settings(), clamped);
        const auto changed = records("preview_adjustments_changed");
        ASSERT_FALSE(changed.empty());
        const render::TextFields expected = render::adjustments_changed_fields(clamped);
        EXPECT_EQ(changed.back().fields, expected);
    }
    // Literal values for the last input, so that this much does not rest on clamp_settings()
    // agreeing with itself.
    EXPECT_EQ(renderer->settings().pan_x, 1.0f);
    EXPECT_EQ(renderer->settings().pan_y, -1.0f);
}

TEST_F(PreviewRendererTest, FiltersOnlyWhenSupportedAndEnabledAboveTheThreshold) {
    ASSERT_TRUE(make(64, 64));
    auto& processing = platform->processing();
    // Set after make() but before the first render, which is when the processor is created and its
    // caps are read.
    processing.filter_caps =
        D3D11_VIDEO_PROCESSOR_FILTER_CAPS_BRIGHTNESS | D3D11_VIDEO_PROCESSOR_FILTER_CAPS_CONTRAST;
    render::PreviewSettings s;
    s.brightness = 0.0004f;
    s.contrast = -0.5f;
    s.saturation = 0.5f;
    renderer->apply_settings(s);
    renderer->apply_settings(s);
    EXPECT_EQ(records("preview_adjustments_changed").size(), 1u) << "the same values twice log once";
    ASSERT_EQ(render(frame(picture(64, 36), 64, 36)), render::RenderResult::presented);
    ASSERT_EQ(processing.filters.size(), 2u) << "saturation and edge enhancement are unsupported";
    // A supported filter is set even when its value is under the threshold, here as disabled at
    // level 0. Skipping the call would leave an earlier enabled level in force on the same
    // processor.
    EXPECT_EQ(processing.filters[D3D11_VIDEO_PROCESSOR_FILTER_BRIGHTNESS].enabled, FALSE);
    EXPECT_EQ(processing.filters[D3D11_VIDEO_PROCESSOR_FILTER_BRIGHTNESS].level, 0);
    EXPECT_EQ(processing.filters[D3D11_VIDEO_PROCESSOR_FILTER_CONTRAST].enabled, TRUE);
    EXPECT_EQ(processing.filters[D3D11_VIDEO_PROCESSOR_FILTER_CONTRAST].level, -50);
    const auto caps = renderer->capabilities();
    EXPECT_FALSE(caps.saturation_supported);
    EXPECT_FALSE(caps.sharpness_processor);
}

TEST_F(PreviewRendererTest, SharpenPathOnlyWithoutEdgeEnhancement) {
    ASSERT_TRUE(make(64, 64));
    auto& processing = platform->processing();
    processing.filter_caps = 0;
    const auto texture = picture(64, 36);
    render::PreviewSettings s;
    // Exactly on the exclusive threshold, so the processor still writes straight into the back
    // buffer.
    s.sharpness = 0.001f;
    renderer->apply_settings(s);
    ASSERT_EQ(render(frame(texture, 64, 36)), render::RenderResult::presented);
    ComPtr<ID3D11Texture2D> back_buffer;
    ASSERT_TRUE(SUCCEEDED(platform->swap_chain->GetBuffer(
        0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(back_buffer.GetAddressOf()))));
    ComPtr<ID3D11Resource> back_resource;
    // The fake notes its targets as resource pointers, so the buffer is converted for the
    // comparison. The texture pointer is then dropped, leaving one reference to release before the
    // resize.
    back_buffer.As(&back_resource);
    back_buffer.Reset();
    EXPECT_EQ(processing.blt_targets.back(), back_resource.Get());
    EXPECT_TRUE(records("preview_sharpen_fallback_initialized").empty());

    s.sharpness = 0.0011f;
    // The shader path is prepared on demand: no record of it exists until a frame is rendered with
    // sharpness above the threshold.
    renderer->apply_settings(s);
    ASSERT_EQ(render(frame(texture, 64, 36)), render::RenderResult::presented);
    EXPECT_NE(processing.blt_targets.back(), back_resource.Get()) << "into the intermediate texture";
    back_resource.Reset();  // ResizeBuffers needs every reference to the buffer gone
    auto fallback = records("preview_sharpen_fallback_initialized");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].field("path"), "D3D11_pixel_shader_GPU");
    EXPECT_EQ(fallback[0].field("width"), "64");
    // The sharpened picture reaches the back buffer: the pass at 0.0011 is all but a copy.
    const Capture& shown = platform->swap_chain->captures.back();
    EXPECT_EQ(shown.at(32, 30), 0xFFFF0000u);
    // The bars must survive the pass as well, since it redraws the back buffer from the
    // intermediate texture.
    EXPECT_EQ(shown.at(32, 2), kIdlePixel);

    std::string error;
    window->size(48, 40);
    // The intermediate texture has to match the back buffer, so after a resize the next sharpened
    // frame sets the path up again and logs the new size.
    ASSERT_TRUE(renderer->resize(48, 40, error)) << error;
    ASSERT_EQ(render(frame(texture, 64, 36)), render::RenderResult::presented);
    fallback = records("preview_sharpen_fallback_initialized");
    ASSERT_EQ(fallback.size(), 2u);
    EXPECT_EQ(fallback[1].field("width"), "48");
    EXPECT_EQ(fallback[1].field("height"), "40");

    // A processor with edge enhancement never takes the shader path.
    renderer.reset();
    ASSERT_TRUE(make(64, 64));
    s.sharpness = 1.0f;
    renderer->apply_settings(s);
    ASSERT_EQ(render(frame(texture, 64, 36)), render::RenderResult::presented);
    // The two records are the first renderer's, still in the shared log; the second renderer adds
    // none even at full sharpness.
    EXPECT_TRUE(records("preview_sharpen_fallback_initialized").size() == 2u);
    EXPECT_EQ(platform->processing().filters[D3D11_VIDEO_PROCESSOR_FILTER_EDGE_ENHANCEMENT].level, 100);
}

// The kernel on the GPU against the same arithmetic on the CPU (clamped edges), at three amounts.
TEST_F(PreviewRendererTest, SharpenPassMatchesTheKernel) {
    constexpr UINT kWidth = 16, kHeight = 8;
    // The window has the picture's size, so there is no scaling and no bar, and each output pixel
    // can be compared with the input pixel at the same place.
    ASSERT_TRUE(make(kWidth, kHeight));
    platform->processing().filter_caps = 0;
    std::vector<std::uint32_t> pixels(kWidth * kHeight);
    // Red and green vary with position, while blue is a checkerboard of 240 and 16 that drives the
    // kernel past both ends. At amount 1, an inner bright pixel gives 240 * 2.4 - 64 * 0.35 =
    // 553.6, held at 255, and a dark one gives 16 * 2.4 - 960 * 0.35 = -297.6, held at 0.
    for (UINT y = 0; y < kHeight; ++y)
        for (UINT x = 0; x < kWidth; ++x)
            pixels[y * kWidth + x] = 0xFF000000u | (((x * 37 + y * 11) & 0xFF) << 16) |
                                     (((x * y * 13) & 0xFF) << 8) | ((x % 2 == y % 2) ? 0xF0u : 0x10u);
    D3D11_TEXTURE2D_DESC d = test::texture_description(kWidth, kHeight, DXGI_FORMAT_B8G8R8A8_UNORM);
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    const D3D11_SUBRESOURCE_DATA data{pixels.data(), kWidth * 4, 0};
    ComPtr<ID3D11Texture2D> real;
    ASSERT_TRUE(SUCCEEDED(renderer->device()->CreateTexture2D(&d, &data, &real)));
    const auto texture = make_fake<FakeNv12Texture>(real);

    for (const float amount : {0.0f, 0.5f, 1.0f}) {
        render::PreviewSettings s;
        s.sharpness = amount;
        renderer->apply_settings(s);
        ASSERT_EQ(render(frame(texture, kWidth, kHeight)), render::RenderResult::presented) << amount;
        const Capture& shown = platform->swap_chain->captures.back();
        // The centre weight 1 + 4 * strength less four neighbours at strength sums to 1, so flat
        // areas keep their colour. At amount 0 the kernel is the identity, which also matches the
        // direct path taken there.
        const float strength = amount * 0.35f;
        // Coordinates outside the picture are moved to the nearest edge pixel, as the clamping
        // sampler does on the GPU. The shifts 0, 8 and 16 pick blue, green and red; alpha is not
        // compared.
        const auto channel = [&](int x, int y, int shift) {
            x = std::clamp(x, 0, static_cast<int>(kWidth) - 1);
            y = std::clamp(y, 0, static_cast<int>(kHeight) - 1);
            return static_cast<float>((pixels[y * kWidth + x] >> shift) & 0xFF) / 255.0f;
        };
        int worst = 0;
        for (int y = 0; y < static_cast<int>(kHeight); ++y) {
            for (int x = 0; x < static_cast<int>(kWidth); ++x) {
                for (int shift : {0, 8, 16}) {
                    const float neighbours = channel(x + 1, y, shift) + channel(x - 1, y, shift) +
                                             channel(x, y + 1, shift) + channel(x, y - 1, shift);
                    const float value = std::clamp(
                        channel(x, y, shift) * (1 + 4 * strength) - neighbours * strength, 0.0f, 1.0f);
                    const int expected = static_cast<int>(std::lround(value * 255.0f));
                    const int got = static_cast<int>((shown.at(x, y) >> shift) & 0xFF);
                    worst = std::max(worst, std::abs(expected - got));
                }
            }
        }
        // One step of 255 is allowed because the GPU and the CPU may round differently on the way
        // to 8 bits.
        EXPECT_LE(worst, 1) << "amount " << amount;
    }
}

// A plain test without the fixture: compiling a stage and describing a sampler need no device,
// window or log.
TEST(SharpenShader, CompilerMessagesAndSampler) {
    Microsoft::WRL::ComPtr<ID3DBlob> code;
    std::string error;
    EXPECT_FALSE(compile_sharpen_stage("float4 pixel_main() : SV_TARGET { return broken; }", "pixel_main",
                                       "ps_5_0", "pixel", code, error));
    // Searching backwards from position 0 makes this a check of the start only. The compiler's own
    // wording follows the source name and is left out of the comparison; 0x80004005 is E_FAIL.
    EXPECT_EQ(error.rfind("compile sharpen pixel shader failed (0x80004005): velmo_preview_sharpen", 0), 0u)
        << error;
    EXPECT_NE(error.back(), '\n');
    EXPECT_NE(error.back(), '\0');

    const D3D11_SAMPLER_DESC sampler = sharpen_sampler_description();
    // These fields are easy to leave at zero, but zero is not a valid comparison function or
    // address mode in Direct3D 11, and a MaxLOD of zero would restrict sampling to the top mip.
    EXPECT_EQ(sampler.ComparisonFunc, D3D11_COMPARISON_NEVER);
    EXPECT_EQ(sampler.Filter, D3D11_FILTER_MIN_MAG_MIP_LINEAR);
    EXPECT_EQ(sampler.AddressW, D3D11_TEXTURE_ADDRESS_CLAMP);
    EXPECT_EQ(sampler.MaxLOD, FLT_MAX);
}

}  // namespace
}  // namespace velmo::windows
