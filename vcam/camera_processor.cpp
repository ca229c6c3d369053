/*
 * Turns a decoded picture into the fixed camera format with a single GPU blit into the chosen slot
 * texture. A copy first works out how the picture fits, then makes sure a processor for that input
 * exists, then sets the state for this picture and blits. The processor, its enumerator and one
 * output view per slot are kept between pictures and rebuilt when the size or rate changes. Since
 * the views refer to the slot textures, release() has to run whenever those textures are replaced.
 */
#include "vcam/camera_processor.h"

#include "diagnostics/error_text.h"
#include "vcam/virtual_camera_rules.h"

namespace velmo::windows {

// The interfaces arrive as raw pointers but are kept in ComPtr members, which take their own
// references. The log is held by reference and must outlive this object.
CameraProcessor::CameraProcessor(StructuredLog& log, ID3D11VideoDevice* video_device,
                                 ID3D11VideoContext* video_context, ID3D11VideoContext1* video_context1)
    : log_(log),
      video_device_(video_device),
      video_context_(video_context),
      video_context1_(video_context1) {}

// Also the way to force a rebuild: with processor_ empty, the next configure_processor() cannot
// take its early return.
void CameraProcessor::release() {
    for (auto& view : views_) view.Reset();
    processor_.Reset();
    enumerator_.Reset();
    width_ = height_ = fps_numerator_ = fps_denominator_ = 0;
}

bool CameraProcessor::configure_processor(const DecodedFrame& frame, const SlotTextures& slots,
                                          std::string& error) {
    // Each half is replaced separately, so 30/0 becomes 30/1. The corrected values are also the
    // ones compared and stored; otherwise a 0/0 stream would rebuild for every picture.
    const std::uint32_t numerator = frame.fps_numerator != 0 ? frame.fps_numerator : 1;
    const std::uint32_t denominator = frame.fps_denominator != 0 ? frame.fps_denominator : 1;
    // The slots are not part of this test: other textures passed with the same size and rate would
    // still be written through the old views.
    if (processor_ && width_ == frame.width && height_ == frame.height && fps_numerator_ == numerator &&
        fps_denominator_ == denominator) {
        return true;
    }
    release();
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    content.InputFrameRate = DXGI_RATIONAL{numerator, denominator};
    content.InputWidth = frame.width;
    content.InputHeight = frame.height;
    content.OutputFrameRate = DXGI_RATIONAL{30, 1};
    content.OutputWidth = vcam::kCameraWidth;
    content.OutputHeight = vcam::kCameraHeight;
    content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
    // The processor is made from the enumerator, so the short-circuit skips the second call when
    // the first one fails.
    if (hresult_failed(video_device_->CreateVideoProcessorEnumerator(&content, &enumerator_),
                       "CreateVideoProcessorEnumerator(virtual camera)", error) ||
        hresult_failed(video_device_->CreateVideoProcessor(enumerator_.Get(), 0, &processor_),
                       "CreateVideoProcessor(virtual camera)", error)) {
        release();
        return false;
    }
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output{};
    output.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    // The views are made up front, so a pass only has to pick views_[slot]. A failure part way
    // drops the processor and the views already made, so no half-filled set is used later.
    for (std::size_t i = 0; i < views_.size(); ++i) {
        if (hresult_failed(video_device_->CreateVideoProcessorOutputView(slots[i], enumerator_.Get(), &output,
                                                                         &views_[i]),
                           "CreateVideoProcessorOutputView(virtual camera)", error)) {
            release();
            return false;
        }
    }
    width_ = frame.width;
    height_ = frame.height;
    fps_numerator_ = numerator;
    fps_denominator_ = denominator;
    const std::string w = std::to_string(frame.width), h = std::to_string(frame.height),
                      fps = std::to_string(numerator);
    log_.write("info", "virtual_camera_processor_configured",
               {{"input_width", w},
                {"input_height", h},
                {"input_fps", fps},
                {"output", "1920x1080_NV12_30"},
                {"scaling", "D3D11_video_processor"}});
    return true;
}

bool CameraProcessor::copy_into_slot(const DecodedFrame& frame, const SlotTextures& slots, std::uint32_t slot,
                                     std::string& error) {
    // A zero side has no aspect: refused before the geometry divides by it.
    const auto fit = vcam::camera_fit(frame.width, frame.height, frame.rotation);
    // The slot test guards the views_[slot] access at the end of the pass.
    if (!fit || slot >= pipe::kSlotCount) {
        error = "decoded frame has no picture area (" + std::to_string(frame.width) + "x" +
                std::to_string(frame.height) + ")";
        return false;
    }
    if (!configure_processor(frame, slots, error)) return false;
    // An input view is tied to one texture and slice, and the frame brings its own, so the view is
    // made per pass instead of being cached.
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input{};
    input.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    input.Texture2D.ArraySlice = frame.subresource;
    Microsoft::WRL::ComPtr<ID3D11VideoProcessorInputView> input_view;
    if (hresult_failed(video_device_->CreateVideoProcessorInputView(frame.texture.Get(), enumerator_.Get(),
                                                                    &input, &input_view),
                       "CreateVideoProcessorInputView(virtual camera)", error)) {
        return false;
    }
    const auto rect = [](const vcam::CameraRect& r) {
        return RECT{static_cast<LONG>(r.left), static_cast<LONG>(r.top), static_cast<LONG>(r.right),
                    static_cast<LONG>(r.bottom)};
    };
    const RECT source = rect(fit->source), destination = rect(fit->destination);
    const RECT target{0, 0, static_cast<LONG>(vcam::kCameraWidth), static_cast<LONG>(vcam::kCameraHeight)};
    ID3D11VideoProcessor* processor = processor_.Get();
    const D3D11_VIDEO_COLOR black{};  // YCbCr 0, 0, 0 with alpha 1
    D3D11_VIDEO_COLOR background = black;
    background.YCbCr.A = 1.0f;
    // TRUE says the colour is given as YCbCr, matching the union member set above.
    video_context_->VideoProcessorSetOutputBackgroundColor(processor, TRUE, &background);
    // The whole output is the target, so the area around a picture that does not fill it is
    // painted with the background instead of keeping what the slot held before.
    video_context_->VideoProcessorSetOutputTargetRect(processor, TRUE, &target);
    video_context_->VideoProcessorSetStreamFrameFormat(processor, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // Turns off the driver's own automatic picture processing.
    video_context_->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);
    video_context_->VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &source);
    video_context_->VideoProcessorSetStreamDestRect(processor, 0, TRUE, &destination);
    // Indexed by quarter turns: 1 picks ROTATION_90 and 3 picks ROTATION_270, while 4 or more
    // falls back to no rotation instead of reading past the array.
    const D3D11_VIDEO_PROCESSOR_ROTATION rotations[] = {
        D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY, D3D11_VIDEO_PROCESSOR_ROTATION_90,
        D3D11_VIDEO_PROCESSOR_ROTATION_180, D3D11_VIDEO_PROCESSOR_ROTATION_270};
    video_context_->VideoProcessorSetStreamRotation(processor, 0, TRUE,
                                                    rotations[frame.rotation < 4 ? frame.rotation : 0]);
    // Processor state lasts from one blit to the next, so the flip is set for unmirrored pictures
    // too; otherwise they would inherit it from a mirrored one.
    if (video_context1_) {
        video_context1_->VideoProcessorSetStreamMirror(processor, 0, TRUE, frame.mirrored, FALSE);
    }
    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.pInputSurface = input_view.Get();
    return !hresult_failed(video_context_->VideoProcessorBlt(processor, views_[slot].Get(), 0, 1, &stream),
                           "VideoProcessorBlt(virtual camera)", error);
}

}  // namespace velmo::windows
