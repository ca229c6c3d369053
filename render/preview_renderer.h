// The preview: the receiver's one D3D11 device, the flip-model swap chain on the preview child
// window, and every decoded picture processed on the GPU into it (rotation, mirroring, zoom,
// pan, aspect fit, adjustments; a pixel-shader sharpen where the video processor has none).
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <d3d11_1.h>
#include <dxgi1_3.h>
#include <wrl/client.h>

#include <d3dcommon.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "decoder/decoded_frame.h"
#include "diagnostics/structured_log.h"
#include "render/preview_geometry.h"
#include "render/renderer_platform.h"

namespace velmo::windows {

// One entry point of the sharpen source, compiled under the shader's source name. On failure:
// "compile sharpen <what> shader failed (0x...)", then ": " and the compiler's messages.
bool compile_sharpen_stage(std::string_view source, const char* entry, const char* target, const char* what,
                           Microsoft::WRL::ComPtr<ID3DBlob>& code, std::string& error);
// Linear, clamped in U, V and W, every level, no comparison.
D3D11_SAMPLER_DESC sharpen_sampler_description();

class PreviewRenderer {
public:
    explicit PreviewRenderer(StructuredLog& log, std::unique_ptr<RendererPlatform> platform = nullptr);
    PreviewRenderer(const PreviewRenderer&) = delete;
    PreviewRenderer& operator=(const PreviewRenderer&) = delete;

    // UI thread: device, video interfaces, swap chain, back-buffer target and sharpen shaders.
    // On failure the objects made so far stay until destruction; the renderer is unusable.
    bool initialize(HWND window, std::string& error);
    // Any thread, without the lock: valid from a successful initialize until destruction. No
    // reference is added.
    ID3D11Device* device() const { return device_.Get(); }
    // UI thread: the preview's new size; 0 on either side releases the target.
    bool resize(std::uint32_t width, std::uint32_t height, std::string& error);
    // Connection thread: the idle colour instead of a stale picture; failures are ignored.
    void present_idle();
    // Decoder thread: one decoded picture, read and not kept.
    render::RenderResult render(const DecodedFrame& frame, std::string& error);

    // UI thread.
    void apply_settings(const render::PreviewSettings& settings);
    render::PreviewSettings settings() const;
    render::PresentationCapabilities capabilities() const;
    RECT destination_rect() const;

private:
    using Lock = std::lock_guard<std::mutex>;
    bool create_swap_chain(std::string& error);
    bool create_back_buffer_target(std::string& error);
    bool create_sharpen_shaders(std::string& error);
    void release_size_dependents();
    bool ensure_video_processor(std::uint32_t width, std::uint32_t height, std::uint32_t fps_numerator,
                                std::uint32_t fps_denominator, std::string& error);
    void apply_stream_state(const render::EffectiveTransform& transform, const render::SourceRect& source);
    void log_transform_if_changed(const render::EffectiveTransform& transform,
                                  const render::SourceRect& source, DXGI_FORMAT format);
    bool ensure_sharpen_target(std::string& error);
    bool run_sharpen_pass(float amount, std::string& error);
    void log_capabilities(std::uint32_t width, std::uint32_t height, std::uint32_t fps_numerator,
                          std::uint32_t fps_denominator);
    bool mirror_available() const { return mirror_supported_ && video_context1_; }

    StructuredLog& log_;
    std::unique_ptr<RendererPlatform> platform_;
    HWND window_ = nullptr;
    mutable std::mutex mutex_;  // every member below; taken before the device's own lock

    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
    Microsoft::WRL::ComPtr<ID3D11VideoDevice> video_device_;
    Microsoft::WRL::ComPtr<ID3D11VideoContext> video_context_;
    Microsoft::WRL::ComPtr<ID3D11VideoContext1> video_context1_;
    Microsoft::WRL::ComPtr<IDXGISwapChain2> swap_chain_;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> back_buffer_;
    Microsoft::WRL::ComPtr<ID3D11RenderTargetView> back_buffer_rtv_;
    D3D_FEATURE_LEVEL feature_level_ = D3D_FEATURE_LEVEL_11_0;

    Microsoft::WRL::ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
    Microsoft::WRL::ComPtr<ID3D11VideoProcessor> processor_;
    Microsoft::WRL::ComPtr<ID3D11VideoProcessorOutputView> output_view_;

    Microsoft::WRL::ComPtr<ID3D11Texture2D> sharpen_texture_;
    Microsoft::WRL::ComPtr<ID3D11RenderTargetView> sharpen_rtv_;
    Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> sharpen_srv_;
    Microsoft::WRL::ComPtr<ID3D11VideoProcessorOutputView> sharpen_output_view_;
    Microsoft::WRL::ComPtr<ID3D11VertexShader> vertex_shader_;
    Microsoft::WRL::ComPtr<ID3D11PixelShader> pixel_shader_;
    Microsoft::WRL::ComPtr<ID3D11SamplerState> sampler_;
    Microsoft::WRL::ComPtr<ID3D11Buffer> constants_;

    std::uint32_t back_buffer_width_ = 0;
    std::uint32_t back_buffer_height_ = 0;
    std::uint32_t input_width_ = 0, input_height_ = 0, input_fps_numerator_ = 0, input_fps_denominator_ = 0;
    bool rotation_supported_ = false;
    bool mirror_supported_ = false;
    render::FilterRange brightness_, contrast_, saturation_, edge_enhancement_;
    render::PreviewSettings settings_;
    render::LoggedTransform logged_;
    render::SourceRect destination_;
};

}  // namespace velmo::windows
