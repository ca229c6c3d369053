// What the preview renderer gets from the platform under Wine, which lacks the video device,
// the video contexts and the low-latency swap chain: the fake video device and context, and a
// swap chain over the real one that records latency, resizes and presents, scripts Present's
// result and captures the back buffer at every Present (read before presenting: Wine's buffer
// reads back empty afterwards).
#pragma once

#include <d3d11.h>
#include <dxgi1_3.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "render/renderer_platform.h"
#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/fake_video_processor.h"

namespace velmo::windows::test {

// One back buffer as BGRA words (B in the low byte).
struct Capture {
    UINT width = 0, height = 0;
    // Rows lie top to bottom without padding, so the size is width * height, or zero after a
    // failed capture.
    std::vector<std::uint32_t> pixels;
    // With a width of 4, at(1, 2) reads pixels[9]. Nothing checks the range: an x past the width
    // lands in a later row, and an empty capture has no valid position.
    std::uint32_t at(UINT x, UINT y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The idle colour (0.015, 0.018, 0.024) as the back buffer stores it.
inline constexpr std::uint32_t kIdlePixel = 0xFF040506;

// The buffer's contents through a staging copy; empty when any step fails.
inline Capture capture_texture(ID3D11Texture2D* texture) {
    Capture capture;
    ComPtr<ID3D11Device> device;
    texture->GetDevice(&device);
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    D3D11_TEXTURE2D_DESC description{};
    texture->GetDesc(&description);
    // The CPU cannot map a back buffer directly, so the copy is a staging texture, which must have
    // no bind flags. Size, format and sample count stay as they were because CopyResource needs
    // them to match.
    description.Usage = D3D11_USAGE_STAGING;
    description.BindFlags = 0;
    description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    description.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> staging;
    if (FAILED(device->CreateTexture2D(&description, nullptr, &staging))) return capture;
    context->CopyResource(staging.Get(), texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return capture;
    // The size is filled in only once the map has succeeded, so the early returns above hand back
    // a 0 x 0 capture.
    capture.width = description.Width;
    capture.height = description.Height;
    capture.pixels.resize(static_cast<std::size_t>(description.Width) * description.Height);
    for (UINT y = 0; y < description.Height; ++y) {
        // RowPitch may be larger than the row's own bytes, so each row is found by the pitch and
        // copied by width: 100 pixels copy 400 bytes even if the rows lie 512 apart. Four bytes
        // per pixel are assumed and no format is converted.
        const auto* row =
            static_cast<const std::uint8_t*>(mapped.pData) + static_cast<std::size_t>(y) * mapped.RowPitch;
        std::memcpy(&capture.pixels[static_cast<std::size_t>(y) * description.Width], row,
                    description.Width * 4u);
    }
    context->Unmap(staging.Get(), 0);
    return capture;
}

// Stands between the renderer and the real chain: buffers, descriptions and resizes go through to
// the real one, while the calls a test cares about are noted on the way. The renderer therefore
// draws into real back buffers, which Present can read.
class FakeSwapChain : public IDXGISwapChain2, public FakeRefCount {
public:
    explicit FakeSwapChain(ComPtr<IDXGISwapChain1> real) : real_(std::move(real)) {}

    struct Resize {
        UINT buffers, width, height;
        DXGI_FORMAT format;
        UINT flags;
    };
    struct PresentCall {
        UINT sync_interval, flags;
    };
    // Recorded; read under mutex when frames are rendered on another thread.
    std::vector<UINT> latencies;
    std::vector<Resize> resizes;
    // Holds each Present call, including those whose scripted result keeps them from the real
    // chain.
    std::vector<PresentCall> presents;
    // The last few presented back buffers only, oldest first: a whole picture each, and a soak
    // presents without end.
    std::deque<Capture> captures;
    // Read at each Present, so a change takes effect on the next captured frame; 0 keeps none.
    std::size_t kept_captures = 4;
    bool capture_presents = true;
    // One entry is used up per Present. With S_OK followed by DXGI_STATUS_OCCLUDED, the first call
    // reaches the real chain, the second returns the status without presenting, and the third is
    // real again.
    std::deque<HRESULT> present_results;  // scripted, in order; then the real Present
    std::mutex mutex;

    // The swap chain interfaces up to version 2 are answered with this object, so a caller that
    // queries again still meets the recording methods. Other interfaces come from the real chain,
    // and calls made through them are not recorded.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        for (const IID& id :
             {__uuidof(IUnknown), __uuidof(IDXGIObject), __uuidof(IDXGIDeviceSubObject),
              __uuidof(IDXGISwapChain), __uuidof(IDXGISwapChain1), __uuidof(IDXGISwapChain2)}) {
            if (riid == id) {
                *object = static_cast<IDXGISwapChain2*>(this);
                AddRef();
                return S_OK;
            }
        }
        return real_->QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE GetParent(REFIID riid, void** parent) override {
        return real_->GetParent(riid, parent);
    }
    HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** device) override {
        return real_->GetDevice(riid, device);
    }
    // Hands out the real buffer, and the caller's reference counts on it: the real ResizeBuffers
    // fails while such references remain.
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT index, REFIID riid, void** surface) override {
        return real_->GetBuffer(index, riid, surface);
    }
    HRESULT STDMETHODCALLTYPE GetDesc(DXGI_SWAP_CHAIN_DESC* description) override {
        return real_->GetDesc(description);
    }
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_SWAP_CHAIN_DESC1* description) override {
        return real_->GetDesc1(description);
    }
    HRESULT STDMETHODCALLTYPE GetHwnd(HWND* window) override { return real_->GetHwnd(window); }
    HRESULT STDMETHODCALLTYPE ResizeBuffers(UINT buffers, UINT width, UINT height, DXGI_FORMAT format,
                                            UINT flags) override {
        {
            // The lock covers only the record; the real call runs outside it, so a reading test
            // does not wait for the resize. The arguments are kept even if the resize then fails.
            std::lock_guard lock(mutex);
            resizes.push_back({buffers, width, height, format, flags});
        }
        return real_->ResizeBuffers(buffers, width, height, format, flags);
    }
    // Works in a fixed order: note the call, capture buffer 0, take the next scripted result, and
    // only then present for real.
    HRESULT STDMETHODCALLTYPE Present(UINT sync_interval, UINT flags) override {
        HRESULT scripted = S_OK;
        {
            std::lock_guard lock(mutex);
            presents.push_back({sync_interval, flags});
            if (capture_presents) {
                ComPtr<ID3D11Texture2D> buffer;
                // The buffer reference lives only inside this block, so it is gone before the real
                // Present and cannot stand in the way of a later ResizeBuffers.
                if (SUCCEEDED(real_->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                               reinterpret_cast<void**>(buffer.GetAddressOf())))) {
                    // A failed read-back still adds an entry, an empty one, so a test should check
                    // the size before reading pixels.
                    captures.push_back(capture_texture(buffer.Get()));
                    while (captures.size() > kept_captures) captures.pop_front();
                }
            }
            if (!present_results.empty()) {
                scripted = present_results.front();
                present_results.pop_front();
            }
        }
        // Anything other than S_OK is returned here, success codes included, and the frame never
        // reaches the real chain. The lock is already released, so the real Present below does not
        // hold up a reader.
        if (scripted != S_OK) return scripted;
        return real_->Present(sync_interval, flags);
    }
    // The latency is only noted and never passed to the real chain; GetMaximumFrameLatency answers
    // from the same list.
    HRESULT STDMETHODCALLTYPE SetMaximumFrameLatency(UINT latency) override {
        std::lock_guard lock(mutex);
        latencies.push_back(latency);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaximumFrameLatency(UINT* latency) override {
        // Before any latency is set the answer is 3, the DXGI default; afterwards it is the last
        // one set.
        std::lock_guard lock(mutex);
        *latency = latencies.empty() ? 3 : latencies.back();
        return S_OK;
    }

    // Everything else the renderer never calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
    // IDXGIObject
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT data_size, const void* data) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* object) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* data_size, void* data) override {
        return E_NOTIMPL;
    }
    // IDXGIDeviceSubObject
    // IDXGISwapChain
    HRESULT STDMETHODCALLTYPE SetFullscreenState(WINBOOL fullscreen, IDXGIOutput* target) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetFullscreenState(WINBOOL* fullscreen, IDXGIOutput** target) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ResizeTarget(const DXGI_MODE_DESC* target_mode_desc) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetContainingOutput(IDXGIOutput** output) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetFrameStatistics(DXGI_FRAME_STATISTICS* stats) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetLastPresentCount(UINT* last_present_count) override {
        return E_NOTIMPL;
    }
    // IDXGISwapChain1
    HRESULT STDMETHODCALLTYPE GetFullscreenDesc(DXGI_SWAP_CHAIN_FULLSCREEN_DESC* pDesc) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetCoreWindow(REFIID refiid, void** ppUnk) override {
        return E_NOTIMPL;
    }
    // Frames sent this way would be neither recorded nor captured; only Present is covered.
    HRESULT STDMETHODCALLTYPE Present1(UINT SyncInterval, UINT PresentFlags,
                                       const DXGI_PRESENT_PARAMETERS* pPresentParameters) override {
        return E_NOTIMPL;
    }
    WINBOOL STDMETHODCALLTYPE IsTemporaryMonoSupported() override {
        return {};
    }
    HRESULT STDMETHODCALLTYPE GetRestrictToOutput(IDXGIOutput** ppRestrictToOutput) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetBackgroundColor(const DXGI_RGBA* pColor) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetBackgroundColor(DXGI_RGBA* pColor) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetRotation(DXGI_MODE_ROTATION Rotation) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetRotation(DXGI_MODE_ROTATION* pRotation) override {
        return E_NOTIMPL;
    }
    // IDXGISwapChain2
    HRESULT STDMETHODCALLTYPE SetSourceSize(UINT width, UINT height) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetSourceSize(UINT* width, UINT* height) override {
        return E_NOTIMPL;
    }
    // Returns a null handle, so there is nothing to wait on.
    HANDLE STDMETHODCALLTYPE GetFrameLatencyWaitableObject() override {
        return {};
    }
    HRESULT STDMETHODCALLTYPE SetMatrixTransform(const DXGI_MATRIX_3X2_F* matrix) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMatrixTransform(DXGI_MATRIX_3X2_F* matrix) override {
        return E_NOTIMPL;
    }
#pragma GCC diagnostic pop

private:
    // Keeps the real chain alive for as long as this wrapper exists.
    ComPtr<IDXGISwapChain1> real_;
};

// The video interfaces under Wine, for the renderer's or the virtual camera's platform: the
// fake video device and one fake context over the real one. Without version 1 of the video
// context mirroring is unavailable.
template <class Base>
class FakeVideoPlatform : public Base {
public:
    // Pass false to act as a system without version 1 of the video context. The fake device is
    // made here, so a test can script its state before the renderer first asks for it.
    explicit FakeVideoPlatform(bool context1 = true)
        : video(make_fake<FakeVideoDevice>()), context1_(context1) {}

    ComPtr<FakeVideoDevice> video;
    // The same state the fake context records into. Hold its mutex when frames are rendered on
    // another thread.
    VideoProcessorState& processing() { return *video->processing; }

    // The real device is ignored: each call gives out the same fake with a reference of its own.
    HRESULT video_device(ID3D11Device*, ID3D11VideoDevice** video_device) override {
        return video.CopyTo(video_device);
    }
    HRESULT video_context(ID3D11DeviceContext* context, ID3D11VideoContext** video_context) override {
        return fake_context(context).CopyTo(video_context);
    }
    HRESULT video_context1(ID3D11DeviceContext* context, ID3D11VideoContext1** video_context1) override {
        // The refusal comes before fake_context, so this call neither creates nor needs the
        // context.
        if (!context1_) return E_NOINTERFACE;
        return fake_context(context).CopyTo(video_context1);
    }

private:
    // Made on the first request from whichever context is passed then; later calls return that one
    // and ignore their argument. Versions 0 and 1 are thus the same object, recording into one
    // state.
    ComPtr<FakeVideoContext>& fake_context(ID3D11DeviceContext* context) {
        if (!context_)
            context_ = make_fake<FakeVideoContext>(video->processing, ComPtr<ID3D11DeviceContext>(context));
        return context_;
    }
    ComPtr<FakeVideoContext> context_;
    bool context1_;
};

// The renderer's platform under Wine: the fake video interfaces and the recording swap chain.
class FakeRendererPlatform : public FakeVideoPlatform<RendererPlatform> {
public:
    using FakeVideoPlatform::FakeVideoPlatform;

    ComPtr<FakeSwapChain> swap_chain;  // once the renderer made it

    HRESULT low_latency_swap_chain(IDXGISwapChain1* real, IDXGISwapChain2** swap_chain2) override {
        // A second call replaces the chain kept here, and a test that still needs the earlier
        // records must hold its own reference.
        swap_chain = make_fake<FakeSwapChain>(ComPtr<IDXGISwapChain1>(real));
        return swap_chain.CopyTo(swap_chain2);
    }
};

}  // namespace velmo::windows::test
