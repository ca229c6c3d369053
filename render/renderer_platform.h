// How the renderer and the virtual camera obtain the interfaces a test machine may lack (the
// video device and contexts, the low-latency swap chain). The default asks the objects themselves.
#pragma once

#include <d3d11.h>
#include <d3d11_1.h>
#include <dxgi1_3.h>

namespace velmo::windows {

// The video device and contexts, which the preview and the virtual camera both need.
class VideoPlatform {
public:
    virtual ~VideoPlatform() = default;
    virtual HRESULT video_device(ID3D11Device* device, ID3D11VideoDevice** video_device) {
        return device->QueryInterface(__uuidof(ID3D11VideoDevice), reinterpret_cast<void**>(video_device));
    }
    virtual HRESULT video_context(ID3D11DeviceContext* context, ID3D11VideoContext** video_context) {
        return context->QueryInterface(__uuidof(ID3D11VideoContext), reinterpret_cast<void**>(video_context));
    }
    virtual HRESULT video_context1(ID3D11DeviceContext* context, ID3D11VideoContext1** video_context1) {
        return context->QueryInterface(__uuidof(ID3D11VideoContext1),
                                       reinterpret_cast<void**>(video_context1));
    }
};

class RendererPlatform : public VideoPlatform {
public:
    virtual HRESULT low_latency_swap_chain(IDXGISwapChain1* swap_chain, IDXGISwapChain2** swap_chain2) {
        return swap_chain->QueryInterface(__uuidof(IDXGISwapChain2), reinterpret_cast<void**>(swap_chain2));
    }
};

}  // namespace velmo::windows
