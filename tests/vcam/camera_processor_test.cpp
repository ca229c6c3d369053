// The virtual camera's video-processor pass on the fake video device: rebuilt only when the
// input changes, the processor state in order, mirroring only with version 1 of the context,
// and a picture without area refused before any geometry.
#include "vcam/camera_processor.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/fake_video_processor.h"
#include "tests/fakes/log_lines.h"

namespace velmo::windows {
namespace {

using Microsoft::WRL::ComPtr;
using test::make_fake;

// Textures come from a real D3D11 device, while the video device and its context are fakes. Both
// fakes share one processing state, and the tests read from it what the processor made and set.
class CameraProcessorTest : public testing::Test {
protected:
    void SetUp() override {
        device = test::make_wine_device();
        ASSERT_TRUE(device) << "a D3D11 device needs the display";
        device->GetImmediateContext(&context);
        log_path = std::filesystem::temp_directory_path() /
                   ("velmo-camera-processor-" + std::to_string(GetCurrentProcessId()) + ".jsonl");
        // The name holds only the process id, so every test here uses the same file. It is removed
        // first because configured() counts lines from the start of the file.
        std::filesystem::remove(log_path);
        log.emplace(log_path);
        video = make_fake<test::FakeVideoDevice>();
        video_context = make_fake<test::FakeVideoContext>(video->processing, context);
        for (auto& slot : slot_textures) slot = texture(1920, 1080);
        // slots holds bare pointers. The references that keep the textures alive are in
        // slot_textures, so the two must be filled and kept together.
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = slot_textures[i].Get();
    }
    void TearDown() override {
        log.reset();
        std::filesystem::remove(log_path);
    }
    ComPtr<ID3D11Texture2D> texture(UINT width, UINT height) {
        D3D11_TEXTURE2D_DESC d = test::texture_description(width, height, DXGI_FORMAT_B8G8R8A8_UNORM);
        ComPtr<ID3D11Texture2D> real;
        EXPECT_TRUE(SUCCEEDED(device->CreateTexture2D(&d, nullptr, &real)));
        return make_fake<test::FakeNv12Texture>(real);
    }
    DecodedFrame frame(std::uint32_t width, std::uint32_t height, std::uint32_t num = 30,
                       std::uint32_t den = 1) {
        DecodedFrame f;
        // D3D11 cannot make a texture with a zero side, so 16 stands in there while the frame
        // keeps its own size: frame(0, 1080) has a 16x1080 texture and a 0x1080 picture.
        f.texture = texture(width == 0 ? 16 : width, height == 0 ? 16 : height);
        f.width = width;
        f.height = height;
        f.fps_numerator = num;
        f.fps_denominator = den;
        return f;
    }
    std::size_t configured() const {
        return test::log_lines(log_path, "virtual_camera_processor_configured").size();
    }

    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    std::filesystem::path log_path;
    std::optional<StructuredLog> log;
    ComPtr<test::FakeVideoDevice> video;
    ComPtr<test::FakeVideoContext> video_context;
    std::array<ComPtr<ID3D11Texture2D>, 3> slot_textures;
    SlotTextures slots{};
};

TEST_F(CameraProcessorTest, RebuiltOnlyForANewInputAndStateInOrder) {
    // The same fake serves as the context and as its version 1. The mirroring test passes null for
    // the second.
    CameraProcessor processor(*log, video.Get(), video_context.Get(), video_context.Get());
    std::string error;
    DecodedFrame a = frame(1280, 720);
    for (std::uint32_t slot = 0; slot < 3; ++slot)
        ASSERT_TRUE(processor.copy_into_slot(a, slots, slot, error)) << error;
    // The counts in this state are never reset during the test, so processors climbs 1, 2, 3, 4
    // with each rebuild.
    auto& state = *video->processing;
    EXPECT_EQ(state.processors, 1);
    EXPECT_EQ(configured(), 1u);
    ASSERT_EQ(state.enumerators.size(), 1u);
    EXPECT_EQ(state.enumerators[0].OutputWidth, 1920u);
    EXPECT_EQ(state.enumerators[0].OutputFrameRate.Numerator, 30u);
    EXPECT_EQ(state.enumerators[0].Usage, D3D11_VIDEO_USAGE_OPTIMAL_SPEED);
    EXPECT_EQ(state.output_resources.size(), 3u) << "one view per slot";

    // 0/0 counts as 1/1: the second such frame keeps the processor.
    DecodedFrame unknown_rate = frame(1280, 720, 0, 0);
    ASSERT_TRUE(processor.copy_into_slot(unknown_rate, slots, 0, error)) << error;
    ASSERT_TRUE(processor.copy_into_slot(unknown_rate, slots, 1, error)) << error;
    // The size is still 1280x720. The rate alone, 30/1 against 1/1, made the input new, and the
    // second frame of that rate added nothing.
    EXPECT_EQ(state.processors, 2);
    EXPECT_EQ(state.enumerators[1].InputFrameRate.Numerator, 1u);
    EXPECT_EQ(state.enumerators[1].InputFrameRate.Denominator, 1u);
    DecodedFrame portrait = frame(1080, 1920);
    portrait.rotation = 3;
    portrait.mirrored = true;
    // Cleared so that the list compared below holds the calls of this one frame, from the
    // background colour to the blit.
    state.calls.clear();
    ASSERT_TRUE(processor.copy_into_slot(portrait, slots, 2, error)) << error;
    EXPECT_EQ(state.processors, 3);
    EXPECT_EQ(configured(), 3u);
    EXPECT_EQ(state.calls,
              (std::vector<std::string>{"OutputBackgroundColor", "OutputTargetRect", "StreamFrameFormat",
                                        "StreamAutoProcessingMode", "StreamSourceRect", "StreamDestRect",
                                        "StreamRotation", "StreamMirror", "Blt"}));
    EXPECT_EQ(state.rotation, D3D11_VIDEO_PROCESSOR_ROTATION_270);
    ASSERT_TRUE(state.mirror);
    EXPECT_EQ(state.mirror->horizontal, TRUE);
    // The source rectangle is measured before the turn, 1080 by 1920. The destination is measured
    // after it, where the picture is 1920 by 1080 and matches the output with no bars.
    EXPECT_EQ(state.source.right, 1080);
    EXPECT_EQ(state.source.bottom, 1920);
    // A three-quarter turn of a portrait picture is landscape: it fills the frame.
    EXPECT_EQ(state.destination.left, 0);
    EXPECT_EQ(state.destination.right, 1920);
    ASSERT_TRUE(state.target);
    EXPECT_EQ(state.target->right, 1920);
    ASSERT_TRUE(state.background);
    EXPECT_EQ(state.background->YCbCr.A, 1.0f);

    // The next frame is the same portrait, which would otherwise keep its processor, so a fourth
    // one can only come from the release.
    processor.release();
    ASSERT_TRUE(processor.copy_into_slot(portrait, slots, 0, error)) << error;
    EXPECT_EQ(state.processors, 4) << "released with the slots, made anew";
}

TEST_F(CameraProcessorTest, MirroringNeedsContext1AndEmptyPicturesAreRefused) {
    CameraProcessor processor(*log, video.Get(), video_context.Get(), nullptr);
    std::string error;
    DecodedFrame mirrored = frame(1920, 1080);
    mirrored.mirrored = true;
    // Without version 1 of the context the mirroring is left out, but the copy still succeeds: a
    // picture the wrong way round is preferred to none.
    ASSERT_TRUE(processor.copy_into_slot(mirrored, slots, 0, error)) << error;
    EXPECT_FALSE(video->processing->mirror) << "published unmirrored";

    EXPECT_FALSE(processor.copy_into_slot(frame(0, 1080), slots, 0, error));
    EXPECT_EQ(error, "decoded frame has no picture area (0x1080)");
    EXPECT_EQ(video->processing->processors, 1) << "refused before anything is made";

    // The input is the same 1920x1080 picture as before, so the processor is kept and the blit is
    // the step that fails.
    video->processing->failures["blt"] = E_FAIL;
    EXPECT_FALSE(processor.copy_into_slot(mirrored, slots, 1, error));
    EXPECT_EQ(error, "VideoProcessorBlt(virtual camera) failed (0x80004005)");
    video->processing->failures.clear();
    video->processing->failures["enumerator"] = E_OUTOFMEMORY;
    // A new size is needed here: an unchanged input would keep its processor and never reach the
    // enumerator. 0x8007000E is E_OUTOFMEMORY.
    EXPECT_FALSE(processor.copy_into_slot(frame(640, 480), slots, 1, error));
    EXPECT_EQ(error, "CreateVideoProcessorEnumerator(virtual camera) failed (0x8007000E)");
}

}  // namespace
}  // namespace velmo::windows
