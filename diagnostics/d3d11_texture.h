// The one description of a 2D texture the receiver, the media source and the tests start from:
// one sample, default usage, no binding; each caller adds binding, CPU access or sharing.
#pragma once

#include <d3d11.h>

namespace velmo::windows {

inline D3D11_TEXTURE2D_DESC texture_description(UINT width, UINT height, DXGI_FORMAT format, UINT array = 1,
                                                UINT mips = 1) {
    D3D11_TEXTURE2D_DESC d{};
    d.Width = width;
    d.Height = height;
    d.MipLevels = mips;
    d.ArraySize = array;
    d.Format = format;
    d.SampleDesc.Count = 1;
    d.Usage = D3D11_USAGE_DEFAULT;
    return d;
}

}  // namespace velmo::windows
