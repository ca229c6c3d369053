/*
 * Draws decoded GPU frames into a window: the D3D11 video processor crops, rotates, mirrors,
 * scales and filters a frame, and a pixel shader sharpens it where the processor has no edge
 * enhancement. initialize comes first and builds the device, swap chain and shaders; the video
 * processor waits for the first frame, because it depends on that frame's size and rate. render
 * then reuses it until the input format changes or resize drops everything tied to the back
 * buffer. Settings arrive through apply_settings and take effect at the next render. The public
 * calls after construction hold one mutex, while the private helpers take no lock and rely on
 * their caller's.
 */
#include "render/preview_renderer.h"

#include <d3d10.h>
#include <d3dcompiler.h>

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "diagnostics/d3d11_texture.h"
#include "diagnostics/error_text.h"
#include "render/sharpen_shader.h"

namespace velmo::windows {

using Microsoft::WRL::ComPtr;

namespace {

// Shared by creation and ResizeBuffers, since DXGI does not let a resize add or remove the
// waitable-object flag. SetMaximumFrameLatency on the swap chain also needs this flag.
constexpr UINT kSwapChainFlags = DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;

RECT to_rect(const render::SourceRect& r) {
    return RECT{r.left, r.top, r.right, r.bottom};
}

// Clockwise quarter turns to the processor's enum, so 3 gives 270 degrees. 0 and anything above 3
// give identity; callers pass values already reduced to 0-3.
D3D11_VIDEO_PROCESSOR_ROTATION processor_rotation(std::uint32_t quarter_turns) {
    switch (quarter_turns) {
        case 1:
            return D3D11_VIDEO_PROCESSOR_ROTATION_90;
        case 2:
            return D3D11_VIDEO_PROCESSOR_ROTATION_180;
        case 3:
            return D3D11_VIDEO_PROCESSOR_ROTATION_270;
        default:
            return D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY;
    }
}

}  // namespace

// Compiles one entry point of the shared source. On success the error is left untouched and
// warnings are dropped. On failure the text starts with the stage and HRESULT, for instance
// "compile sharpen pixel shader failed (...)", followed by the compiler's messages if there are
// any.
bool compile_sharpen_stage(std::string_view source, const char* entry, const char* target, const char* what,
                           ComPtr<ID3DBlob>& code, std::string& error) {
    ComPtr<ID3DBlob> messages;
    const HRESULT hr =
        D3DCompile(source.data(), source.size(), kSharpenShaderName, nullptr, nullptr, entry, target,
                   D3DCOMPILE_ENABLE_STRICTNESS | D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &messages);
    if (SUCCEEDED(hr)) return true;
    error = std::string("compile sharpen ") + what + " shader failed (" + hresult_hex(hr) + ")";
    if (messages && messages->GetBufferSize() > 0) {
        const std::string text = render::compiler_message_text(std::string_view(
            static_cast<const char*>(messages->GetBufferPointer()), messages->GetBufferSize()));
        // A blob holding only NULs or line breaks trims to nothing; the test keeps a dangling ": "
        // off the error.
        if (!text.empty()) error += ": " + text;
    }
    return false;
}

// Linear filtering with clamped addressing: a sharpen tap beyond the picture's border repeats the
// edge texel. Wrapping would bleed the opposite edge into the outermost pixels.
D3D11_SAMPLER_DESC sharpen_sampler_description() {
    D3D11_SAMPLER_DESC sampler{};
    sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    sampler.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler.ComparisonFunc = D3D11_COMPARISON_NEVER;  // no comparison; a zeroed field is not a valid value
    sampler.MaxLOD = FLT_MAX;
    return sampler;
}

// A null platform is replaced by the default one, so later calls use platform_ without checking
// it.
PreviewRenderer::PreviewRenderer(StructuredLog& log, std::unique_ptr<RendererPlatform> platform)
    : log_(log), platform_(platform ? std::move(platform) : std::make_unique<RendererPlatform>()) {}

// Order matters: the video interfaces and the swap chain are queried from the device, and the
// shaders are created on it. The first step that fails returns false with its own error text, and
// the later steps do not run.
bool PreviewRenderer::initialize(HWND window, std::string& error) {
    Lock lock(mutex_);
    window_ = window;
    context_.Reset();
    device_.Reset();

    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    // Hardware only, with no software fallback. The video flag is needed for the video-device
    // query below. As only two levels are offered, a success means 11.1 or 11.0, which is why the
    // log record can choose between just two texts.
    if (hresult_failed(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                         D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                         levels, 2, D3D11_SDK_VERSION, &device_, &feature_level_, &context_),
                       "create hardware D3D11 video device", error)) {
        return false;
    }
    // The decoder transform, the camera copy and this renderer share the immediate context from
    // three threads; the renderer's lock covers only its own calls.
    ComPtr<ID3D10Multithread> multithread;
    if (hresult_failed(device_.As(&multithread), "enable D3D11 multithread protection", error)) return false;
    // Must be on before other threads issue calls on the immediate context, which is not
    // thread-safe by default.
    multithread->SetMultithreadProtected(TRUE);

    if (hresult_failed(platform_->video_device(device_.Get(), &video_device_), "query D3D11 video device",
                       error) ||
        hresult_failed(platform_->video_context(context_.Get(), &video_context_), "query D3D11 video context",
                       error)) {
        return false;
    }
    if (!create_swap_chain(error) || !create_sharpen_shaders(error)) return false;
    // Optional: without this interface initialization still succeeds, but the stream mirror cannot
    // be set, so the pointer is left null for later code to test.
    if (FAILED(platform_->video_context1(context_.Get(), &video_context1_))) video_context1_.Reset();

    log_.write("info", "d3d11_initialized",
               {{"feature_level", feature_level_ == D3D_FEATURE_LEVEL_11_1 ? "11.1" : "11.0"},
                {"video_context1", bool_text(video_context1_ != nullptr)},
                {"presentation_transform_path", "GPU_video_processor"}});
    return true;
}

// Walks from the device to its adapter and on to the factory, so the swap chain is made by the
// same factory that owns the device's adapter. The || chain stops at the first failure, so no step
// dereferences a pointer that the step before failed to fill.
bool PreviewRenderer::create_swap_chain(std::string& error) {
    ComPtr<IDXGIDevice> dxgi_device;
    ComPtr<IDXGIAdapter> adapter;
    ComPtr<IDXGIFactory2> factory;
    if (hresult_failed(device_.As(&dxgi_device), "query DXGI device", error) ||
        hresult_failed(dxgi_device->GetAdapter(&adapter), "get DXGI adapter", error) ||
        hresult_failed(
            adapter->GetParent(__uuidof(IDXGIFactory2), reinterpret_cast<void**>(factory.GetAddressOf())),
            "get DXGI factory", error)) {
        return false;
    }
    // Width and height stay 0, which makes DXGI take the window's client size. The flip model
    // requires at least two buffers and no multisampling.
    DXGI_SWAP_CHAIN_DESC1 description{};
    description.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    description.SampleDesc.Count = 1;
    description.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    description.BufferCount = 2;
    description.Scaling = DXGI_SCALING_STRETCH;
    description.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
    description.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
    description.Flags = kSwapChainFlags;
    ComPtr<IDXGISwapChain1> swap_chain1;
    if (hresult_failed(factory->CreateSwapChainForHwnd(device_.Get(), window_, &description, nullptr, nullptr,
                                                       &swap_chain1),
                       "create preview swap chain", error) ||
        hresult_failed(platform_->low_latency_swap_chain(swap_chain1.Get(), &swap_chain_),
                       "query low-latency swap chain", error) ||
        hresult_failed(swap_chain_->SetMaximumFrameLatency(1), "set swap-chain latency", error)) {
        return false;
    }
    // Stops DXGI from switching the window to full screen on Alt+Enter. The result is ignored, as
    // the preview works without it.
    factory->MakeWindowAssociation(window_, DXGI_MWA_NO_ALT_ENTER);
    return create_back_buffer_target(error);
}

// Reads the client size and makes the render target for buffer 0. A window without area, or a
// failed size query, counts as success with no target; render then answers no_target until a
// resize brings a real size.
bool PreviewRenderer::create_back_buffer_target(std::string& error) {
    RECT client{};
    if (!GetClientRect(window_, &client)) client = RECT{};
    back_buffer_width_ = static_cast<std::uint32_t>(std::max<LONG>(client.right - client.left, 0));
    back_buffer_height_ = static_cast<std::uint32_t>(std::max<LONG>(client.bottom - client.top, 0));
    if (back_buffer_width_ == 0 || back_buffer_height_ == 0) return true;  // minimised or empty
    if (hresult_failed(
            swap_chain_->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                   reinterpret_cast<void**>(back_buffer_.ReleaseAndGetAddressOf())),
            "get preview backbuffer", error) ||
        hresult_failed(device_->CreateRenderTargetView(back_buffer_.Get(), nullptr, &back_buffer_rtv_),
                       "create preview render target", error)) {
        // Both go together, so a texture without its view is not left behind for later calls to
        // find.
        back_buffer_.Reset();
        back_buffer_rtv_.Reset();
        return false;
    }
    return true;
}

// Both stages are compiled before any shader object is created, so a compile error leaves the
// shader members as they were. No input layout is made, because the sharpen pass draws without
// vertex buffers.
bool PreviewRenderer::create_sharpen_shaders(std::string& error) {
    ComPtr<ID3DBlob> vertex_code, pixel_code;
    if (!compile_sharpen_stage(kSharpenShaderSource, "vertex_main", "vs_5_0", "vertex", vertex_code, error) ||
        !compile_sharpen_stage(kSharpenShaderSource, "pixel_main", "ps_5_0", "pixel", pixel_code, error)) {
        return false;
    }
    if (hresult_failed(device_->CreateVertexShader(vertex_code->GetBufferPointer(),
                                                   vertex_code->GetBufferSize(), nullptr, &vertex_shader_),
                       "create sharpen vertex shader", error) ||
        hresult_failed(device_->CreatePixelShader(pixel_code->GetBufferPointer(), pixel_code->GetBufferSize(),
                                                  nullptr, &pixel_shader_),
                       "create sharpen pixel shader", error)) {
        return false;
    }
    const D3D11_SAMPLER_DESC sampler = sharpen_sampler_description();
    D3D11_BUFFER_DESC constants{};
    constants.ByteWidth = sizeof(render::SharpenConstants);
    // Dynamic with CPU write access is what allows run_sharpen_pass to map the buffer with
    // WRITE_DISCARD for each pass. The 16-byte size meets the rule that constant buffers are
    // multiples of 16.
    constants.Usage = D3D11_USAGE_DYNAMIC;
    constants.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    constants.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    return !hresult_failed(device_->CreateSamplerState(&sampler, &sampler_), "create sharpen sampler",
                           error) &&
           !hresult_failed(device_->CreateBuffer(&constants, nullptr, &constants_),
                           "create sharpen constant buffer", error);
}

// Drops what depends on the back buffer or on its size. Device, swap chain, shaders, sampler and
// constant buffer survive. The caller must hold the lock, and the next frame builds the processor
// again.
void PreviewRenderer::release_size_dependents() {
    sharpen_output_view_.Reset();
    sharpen_srv_.Reset();
    sharpen_rtv_.Reset();
    sharpen_texture_.Reset();
    output_view_.Reset();
    processor_.Reset();
    enumerator_.Reset();
    back_buffer_rtv_.Reset();
    back_buffer_.Reset();
    // Zeroed along with the processor, so no old format can match in ensure_video_processor. The
    // ranges and flags below are cleared too, because they described the processor just released.
    input_width_ = input_height_ = input_fps_numerator_ = input_fps_denominator_ = 0;
    rotation_supported_ = mirror_supported_ = false;
    brightness_ = contrast_ = saturation_ = edge_enhancement_ = render::FilterRange{};
    logged_ = render::LoggedTransform{};
    destination_ = render::SourceRect{};
}

// The new size is stored even when nothing can be resized, so a minimised window is seen as 0 x 0
// by render. Zero sizes and a missing swap chain count as success.
bool PreviewRenderer::resize(std::uint32_t width, std::uint32_t height, std::string& error) {
    Lock lock(mutex_);
    back_buffer_width_ = width;
    back_buffer_height_ = height;
    // Must come before ResizeBuffers, which fails while references to the old back buffer are
    // still held.
    release_size_dependents();
    if (!swap_chain_ || width == 0 || height == 0) return true;
    // A buffer count of 0 and an unknown format keep the existing ones; the flags have to be
    // repeated as at creation.
    if (hresult_failed(swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, kSwapChainFlags),
                       "resize preview swap chain", error)) {
        return false;
    }
    return create_back_buffer_target(error);
}

// Shows the plain idle colour in place of a picture. Without a target it does nothing, and a
// Present refused because the GPU is busy is ignored: the previous picture then simply stays up.
void PreviewRenderer::present_idle() {
    Lock lock(mutex_);
    if (!back_buffer_rtv_ || !swap_chain_) return;
    context_->ClearRenderTargetView(back_buffer_rtv_.Get(), render::kIdleColour);
    swap_chain_->Present(0, DXGI_PRESENT_DO_NOT_WAIT);
}

// Reuses the processor while size and frame rate are unchanged, else rebuilds it and reads its
// capabilities anew. The back-buffer size is not part of the comparison because resize releases
// the processor. render calls this only once a back buffer exists, which the output view needs.
bool PreviewRenderer::ensure_video_processor(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t fps_numerator, std::uint32_t fps_denominator,
                                             std::string& error) {
    if (processor_ && input_width_ == width && input_height_ == height &&
        input_fps_numerator_ == fps_numerator && input_fps_denominator_ == fps_denominator) {
        return true;
    }
    enumerator_.Reset();
    processor_.Reset();
    output_view_.Reset();
    // Output views are created against an enumerator, so the sharpen view goes as well, although
    // its texture could stay. ensure_sharpen_target notices the gap and rebuilds.
    sharpen_output_view_.Reset();
    input_width_ = input_height_ = input_fps_numerator_ = input_fps_denominator_ = 0;

    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
    content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    // A zero in either part becomes 1, since a rational needs a non-zero denominator and a rate of
    // zero means nothing: 0/0 turns into 1/1 and 30/0 into 30/1.
    content.InputFrameRate =
        DXGI_RATIONAL{fps_numerator != 0 ? fps_numerator : 1u, fps_denominator != 0 ? fps_denominator : 1u};
    content.InputWidth = width;
    content.InputHeight = height;
    content.OutputFrameRate = content.InputFrameRate;
    content.OutputWidth = back_buffer_width_;
    content.OutputHeight = back_buffer_height_;
    content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
    D3D11_VIDEO_PROCESSOR_CAPS caps{};
    if (hresult_failed(video_device_->CreateVideoProcessorEnumerator(&content, &enumerator_),
                       "create D3D11 video-processor enumerator", error) ||
        hresult_failed(video_device_->CreateVideoProcessor(enumerator_.Get(), 0, &processor_),
                       "create D3D11 video processor", error) ||
        hresult_failed(enumerator_->GetVideoProcessorCaps(&caps), "query D3D11 video-processor capabilities",
                       error)) {
        enumerator_.Reset();
        processor_.Reset();
        return false;
    }
    rotation_supported_ = (caps.FeatureCaps & D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION) != 0;
    mirror_supported_ = (caps.FeatureCaps & D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_MIRROR) != 0;
    // Clears the range first, so a missing capability bit or a failed query leaves the filter
    // unsupported instead of keeping the former processor's limits.
    const auto read_range = [&](UINT bit, D3D11_VIDEO_PROCESSOR_FILTER filter, render::FilterRange& range) {
        range = render::FilterRange{};
        if ((caps.FilterCaps & bit) == 0) return;
        D3D11_VIDEO_PROCESSOR_FILTER_RANGE read{};
        if (FAILED(enumerator_->GetVideoProcessorFilterRange(filter, &read))) return;
        range = render::FilterRange{true, read.Minimum, read.Maximum, read.Default, read.Multiplier};
    };
    read_range(D3D11_VIDEO_PROCESSOR_FILTER_CAPS_BRIGHTNESS, D3D11_VIDEO_PROCESSOR_FILTER_BRIGHTNESS,
               brightness_);
    read_range(D3D11_VIDEO_PROCESSOR_FILTER_CAPS_CONTRAST, D3D11_VIDEO_PROCESSOR_FILTER_CONTRAST, contrast_);
    read_range(D3D11_VIDEO_PROCESSOR_FILTER_CAPS_SATURATION, D3D11_VIDEO_PROCESSOR_FILTER_SATURATION,
               saturation_);
    read_range(D3D11_VIDEO_PROCESSOR_FILTER_CAPS_EDGE_ENHANCEMENT,
               D3D11_VIDEO_PROCESSOR_FILTER_EDGE_ENHANCEMENT, edge_enhancement_);
    // A new processor makes the next frame write its transform record again, even if rotation,
    // mirror and crop are the same.
    logged_.logged = false;
    log_capabilities(width, height, fps_numerator, fps_denominator);

    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output{};
    output.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    output.Texture2D.MipSlice = 0;
    if (hresult_failed(video_device_->CreateVideoProcessorOutputView(back_buffer_.Get(), enumerator_.Get(),
                                                                     &output, &output_view_),
                       "create video-processor output view", error)) {
        enumerator_.Reset();
        processor_.Reset();
        return false;
    }
    // Recorded last, so an earlier failure leaves no format that matches and the next frame tries
    // again. The values are the caller's own, not the substituted rate: storing 1/1 for a 0/0
    // stream would rebuild the processor on every frame.
    input_width_ = width;
    input_height_ = height;
    input_fps_numerator_ = fps_numerator;
    input_fps_denominator_ = fps_denominator;
    return true;
}

// Reports what the new processor can do and which sharpening path follows from it. The rate is
// written as the frame gave it, so a 0 appears as 0 although the processor was configured with 1.
void PreviewRenderer::log_capabilities(std::uint32_t width, std::uint32_t height, std::uint32_t fps_numerator,
                                       std::uint32_t fps_denominator) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    const std::string n = std::to_string(fps_numerator), d = std::to_string(fps_denominator);
    log_.write("info", "preview_presentation_capabilities",
               {{"rotation", bool_text(rotation_supported_)},
                {"mirror", bool_text(mirror_available())},
                {"brightness_filter", bool_text(brightness_.supported)},
                {"contrast_filter", bool_text(contrast_.supported)},
                {"saturation_filter", bool_text(saturation_.supported)},
                {"sharpness_filter", edge_enhancement_.supported ? "VideoProcessor_edge_enhancement"
                                                                 : "D3D11_pixel_shader_fallback"},
                {"input_width", w},
                {"input_height", h},
                {"fps_numerator", n},
                {"fps_denominator", d},
                {"surface_reconfigured", "true"},
                {"aspect_fit", "true"},
                {"path", "D3D11_video_processor_GPU"}});
}

// The processor's stream state for this frame: progressive, the rotation and mirror, the crop and
// the destination, and the adjustments the processor can apply.
void PreviewRenderer::apply_stream_state(const render::EffectiveTransform& transform,
                                         const render::SourceRect& source) {
    ID3D11VideoProcessor* processor = processor_.Get();
    video_context_->VideoProcessorSetStreamFrameFormat(processor, 0, D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
    // Switches off the driver's automatic enhancements, so the picture changes only through the
    // adjustments set here.
    video_context_->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);
    // Stream state persists between blits, so rotation and mirror are written for each frame,
    // including the disabled case. Otherwise a turn from an earlier frame would stick.
    video_context_->VideoProcessorSetStreamRotation(processor, 0, transform.rotation != 0,
                                                    processor_rotation(transform.rotation));
    if (video_context1_) {
        video_context1_->VideoProcessorSetStreamMirror(processor, 0, transform.mirror, transform.mirror,
                                                       FALSE);
    }
    // The source rectangle is in the frame's own orientation, before rotation; the destination is
    // in back-buffer pixels. render must therefore have set destination_ before calling this.
    const RECT source_rect_value = to_rect(source);
    const RECT destination_rect_value = to_rect(destination_);
    video_context_->VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &source_rect_value);
    video_context_->VideoProcessorSetStreamDestRect(processor, 0, TRUE, &destination_rect_value);
    const auto set_filter = [&](const render::FilterRange& range, D3D11_VIDEO_PROCESSOR_FILTER filter,
                                float value, bool edge) {
        if (!range.supported) return;
        const render::FilterLevel level = render::filter_level(range, value, edge);
        // Called for a supported filter even when its level is disabled. Moving brightness from
        // 0.5 back to 0 has to reach the processor as "off", or the old level would remain.
        video_context_->VideoProcessorSetStreamFilter(processor, 0, filter, level.enabled, level.level);
    };
    set_filter(brightness_, D3D11_VIDEO_PROCESSOR_FILTER_BRIGHTNESS, settings_.brightness, false);
    set_filter(contrast_, D3D11_VIDEO_PROCESSOR_FILTER_CONTRAST, settings_.contrast, false);
    set_filter(saturation_, D3D11_VIDEO_PROCESSOR_FILTER_SATURATION, settings_.saturation, false);
    set_filter(edge_enhancement_, D3D11_VIDEO_PROCESSOR_FILTER_EDGE_ENHANCEMENT, settings_.sharpness, true);
}

// "preview_presentation_transform", whenever rotation, mirror or crop changed.
void PreviewRenderer::log_transform_if_changed(const render::EffectiveTransform& transform,
                                               const render::SourceRect& source, DXGI_FORMAT format) {
    // The call also stores the new values, so it must run just once per frame: a second call with
    // the same values would report no change.
    if (render::note_transform(logged_, transform, source)) {
        const std::string degrees = std::to_string(transform.rotation * 90);
        const std::string zoom = render::fixed_text(settings_.digital_zoom);
        const std::string left = std::to_string(source.left), top = std::to_string(source.top);
        const std::string right = std::to_string(source.right), bottom = std::to_string(source.bottom);
        log_.write("info", "preview_presentation_transform",
                   {{"rotation_degrees", degrees},
                    {"rotation_mode", render::rotation_mode_text(settings_.rotation)},
                    {"mirror_horizontal", bool_text(transform.mirror)},
                    {"digital_zoom", zoom},
                    {"source_left", left},
                    {"source_top", top},
                    {"source_right", right},
                    {"source_bottom", bottom},
                    {"rotation_supported", bool_text(rotation_supported_)},
                    {"mirror_supported", bool_text(mirror_available())},
                    {"path", "D3D11_video_processor_GPU"},
                    {"input_format", format == DXGI_FORMAT_NV12 ? "NV12" : "BGRA"},
                    {"cpu_copy", "false"},
                    {"decode_or_reencode", "false"}});
    }
}

// The order is: check the target and texture, get a processor, work out the geometry, refuse what
// the processor cannot do, set the state, blit, sharpen if needed, present. Failures fill the
// error; no_target and still_drawing leave it alone, as they are ordinary outcomes.
render::RenderResult PreviewRenderer::render(const DecodedFrame& frame, std::string& error) {
    Lock lock(mutex_);
    // A failed resize can leave a size without a target; the next resize tries again.
    if (!swap_chain_ || back_buffer_width_ == 0 || back_buffer_height_ == 0 || !back_buffer_ ||
        !back_buffer_rtv_) {
        return render::RenderResult::no_target;
    }
    D3D11_TEXTURE2D_DESC texture{};
    if (frame.texture) frame.texture->GetDesc(&texture);
    if (!frame.texture ||
        (texture.Format != DXGI_FORMAT_NV12 && texture.Format != DXGI_FORMAT_B8G8R8A8_UNORM)) {
        error = render::kUnsupportedTextureText;
        return render::RenderResult::failed;
    }
    if (!ensure_video_processor(frame.width, frame.height, frame.fps_numerator, frame.fps_denominator,
                                error)) {
        return render::RenderResult::failed;
    }
    // A subresource index is mip + slice * mips, so the remainder is the mip and the quotient the
    // slice. With one mip, index 5 is slice 5; with three mips, index 7 is mip 1 of slice 2. The
    // lower bound of 1 prevents a division by zero.
    const UINT mips = std::max<UINT>(texture.MipLevels, 1);
    D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input{};
    input.FourCC = 0;
    input.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
    input.Texture2D.MipSlice = frame.subresource % mips;
    input.Texture2D.ArraySlice = frame.subresource / mips;
    ComPtr<ID3D11VideoProcessorInputView> input_view;
    if (hresult_failed(video_device_->CreateVideoProcessorInputView(frame.texture.Get(), enumerator_.Get(),
                                                                    &input, &input_view),
                       "create decoded video-processor input view", error)) {
        return render::RenderResult::failed;
    }

    // The transform comes first because both rectangles depend on it: the crop maps the pan back
    // through rotation and mirror, and the fit needs the turned shape. A 1920 x 1080 frame turned
    // once is shown as 1080 x 1920.
    const render::EffectiveTransform transform =
        render::effective_transform(settings_, frame.rotation, frame.mirrored);
    const render::SourceRect source = render::source_rect(frame.width, frame.height, settings_, transform);
    destination_ = velmo::render::destination_rect(frame.width, frame.height, transform.rotation,
                                                   back_buffer_width_, back_buffer_height_);
    // Refused before any stream state is touched, so an unsupported turn is reported instead of
    // the picture being shown the wrong way round.
    if (transform.rotation != 0 && !rotation_supported_) {
        error = render::kRotationUnsupportedText;
        return render::RenderResult::failed;
    }
    if (transform.mirror && !mirror_available()) {
        error = render::kMirrorUnsupportedText;
        return render::RenderResult::failed;
    }

    apply_stream_state(transform, source);
    log_transform_if_changed(transform, source, texture.Format);

    ID3D11VideoProcessor* processor = processor_.Get();
    // Sharpness 0.5 with edge enhancement is handled by the filter and goes straight to the back
    // buffer. Without it the processor writes to the intermediate texture, and the shader carries
    // the picture on to the back buffer.
    const bool sharpen = render::use_sharpen_path(edge_enhancement_.supported, settings_.sharpness);
    if (sharpen && !ensure_sharpen_target(error)) return render::RenderResult::failed;
    ID3D11RenderTargetView* target = sharpen ? sharpen_rtv_.Get() : back_buffer_rtv_.Get();
    ID3D11VideoProcessorOutputView* output = sharpen ? sharpen_output_view_.Get() : output_view_.Get();
    context_->ClearRenderTargetView(target, render::kIdleColour);

    D3D11_VIDEO_PROCESSOR_STREAM stream{};
    stream.Enable = TRUE;
    stream.OutputIndex = 0;
    stream.InputFrameOrField = 0;
    stream.pInputSurface = input_view.Get();
    if (hresult_failed(video_context_->VideoProcessorBlt(processor, output, 0, 1, &stream),
                       "GPU-process decoded frame", error)) {
        return render::RenderResult::failed;
    }
    if (sharpen && !run_sharpen_pass(settings_.sharpness, error)) return render::RenderResult::failed;

    // Does not wait for vertical sync or for a busy GPU. When the queue is full the call returns
    // at once and this frame is not shown; that is told apart from a real failure.
    const HRESULT presented = swap_chain_->Present(0, DXGI_PRESENT_DO_NOT_WAIT);
    if (presented == DXGI_ERROR_WAS_STILL_DRAWING) return render::RenderResult::still_drawing;
    if (hresult_failed(presented, "DXGI present", error)) return render::RenderResult::failed;
    return render::RenderResult::presented;
}

bool PreviewRenderer::ensure_sharpen_target(std::string& error) {
    // All four objects and the size must match. A rebuilt processor has dropped the output view,
    // so the whole set is then made again, even at the same size.
    if (sharpen_texture_ && sharpen_rtv_ && sharpen_srv_ && sharpen_output_view_) {
        D3D11_TEXTURE2D_DESC existing{};
        sharpen_texture_->GetDesc(&existing);
        if (existing.Width == back_buffer_width_ && existing.Height == back_buffer_height_) return true;
    }
    sharpen_output_view_.Reset();
    sharpen_srv_.Reset();
    sharpen_rtv_.Reset();
    sharpen_texture_.Reset();
    D3D11_TEXTURE2D_DESC description =
        texture_description(back_buffer_width_, back_buffer_height_, DXGI_FORMAT_B8G8R8A8_UNORM);
    // Needs both uses: the video processor writes it as a render target, then the pixel shader
    // reads it as a resource.
    description.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output{};
    output.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
    output.Texture2D.MipSlice = 0;
    if (hresult_failed(device_->CreateTexture2D(&description, nullptr, &sharpen_texture_),
                       "create GPU sharpen target", error) ||
        hresult_failed(device_->CreateRenderTargetView(sharpen_texture_.Get(), nullptr, &sharpen_rtv_),
                       "create GPU sharpen render target", error) ||
        hresult_failed(device_->CreateShaderResourceView(sharpen_texture_.Get(), nullptr, &sharpen_srv_),
                       "create GPU sharpen shader resource", error) ||
        hresult_failed(video_device_->CreateVideoProcessorOutputView(
                           sharpen_texture_.Get(), enumerator_.Get(), &output, &sharpen_output_view_),
                       "create GPU sharpen video-processor output view", error)) {
        // All or nothing, so the check at the top does not meet a half-built set on the next
        // frame.
        sharpen_output_view_.Reset();
        sharpen_srv_.Reset();
        sharpen_rtv_.Reset();
        sharpen_texture_.Reset();
        return false;
    }
    const std::string width = std::to_string(back_buffer_width_),
                      height = std::to_string(back_buffer_height_);
    log_.write(
        "info", "preview_sharpen_fallback_initialized",
        {{"path", "D3D11_pixel_shader_GPU"}, {"cpu_copy", "false"}, {"width", width}, {"height", height}});
    return true;
}

// Draws the intermediate texture onto the back buffer through the sharpen shader. It runs after
// the blit has filled that texture and before Present.
bool PreviewRenderer::run_sharpen_pass(float amount, std::string& error) {
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Discard hands back fresh memory, so the GPU can still be reading the previous constants
    // without a stall. The old contents are lost, and so the whole structure is copied.
    if (hresult_failed(context_->Map(constants_.Get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped),
                       "map sharpen constant buffer", error)) {
        return false;
    }
    const render::SharpenConstants constants =
        render::sharpen_constants(back_buffer_width_, back_buffer_height_, amount);
    std::memcpy(mapped.pData, &constants, sizeof constants);
    context_->Unmap(constants_.Get(), 0);

    ID3D11RenderTargetView* target = back_buffer_rtv_.Get();
    // Bound again on each pass, because presenting a flip-model swap chain unbinds its back
    // buffer.
    context_->OMSetRenderTargets(1, &target, nullptr);
    const D3D11_VIEWPORT viewport{
        0.0f, 0.0f, static_cast<float>(back_buffer_width_), static_cast<float>(back_buffer_height_),
        0.0f, 1.0f};
    context_->RSSetViewports(1, &viewport);
    // No vertex data is supplied; the vertex shader has to produce the three corners of the single
    // triangle by itself.
    context_->IASetInputLayout(nullptr);
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context_->VSSetShader(vertex_shader_.Get(), nullptr, 0);
    context_->PSSetShader(pixel_shader_.Get(), nullptr, 0);
    ID3D11ShaderResourceView* source = sharpen_srv_.Get();
    context_->PSSetShaderResources(0, 1, &source);
    ID3D11SamplerState* sampler = sampler_.Get();
    context_->PSSetSamplers(0, 1, &sampler);
    ID3D11Buffer* buffer = constants_.Get();
    context_->PSSetConstantBuffers(0, 1, &buffer);
    context_->Draw(3, 0);
    // Unbound, so the next video-processor pass may write the intermediate texture again.
    ID3D11ShaderResourceView* none = nullptr;
    context_->PSSetShaderResources(0, 1, &none);
    context_->OMSetRenderTargets(0, nullptr, nullptr);
    return true;
}

// Clamps before comparing, so a request that ends up at the stored values changes nothing and
// writes no record. With zoom already at its limit of 4, asking for 9 is such a case.
void PreviewRenderer::apply_settings(const render::PreviewSettings& settings) {
    Lock lock(mutex_);
    const render::PreviewSettings clamped = render::clamp_settings(settings);
    if (clamped == settings_) return;
    settings_ = clamped;
    // Makes the next frame write its transform record again, even after a change such as
    // brightness that leaves the geometry alone.
    logged_.logged = false;
    write_owned(log_, "info", "preview_adjustments_changed", render::adjustments_changed_fields(settings_));
}

render::PreviewSettings PreviewRenderer::settings() const {
    Lock lock(mutex_);
    return settings_;
}

// The processor and filter flags are false before the first frame and again after a resize, until
// a frame builds a processor. The shader flag depends only on initialize, so it stays true across
// resizes.
render::PresentationCapabilities PreviewRenderer::capabilities() const {
    Lock lock(mutex_);
    render::PresentationCapabilities caps;
    caps.processor_ready = processor_ != nullptr;
    caps.brightness_supported = brightness_.supported;
    caps.contrast_supported = contrast_.supported;
    caps.saturation_supported = saturation_.supported;
    caps.sharpness_processor = edge_enhancement_.supported;
    caps.sharpness_shader = pixel_shader_ != nullptr;
    return caps;
}

// Where the last processed frame was placed, in back-buffer pixels. It is empty after a resize
// until render computes it again.
RECT PreviewRenderer::destination_rect() const {
    Lock lock(mutex_);
    return to_rect(destination_);
}

}  // namespace velmo::windows
