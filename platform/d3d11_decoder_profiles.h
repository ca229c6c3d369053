// D3D11 video decoder profile GUIDs that the MinGW-w64 headers lack (d3d11.h of the Windows SDK).
#pragma once

#include <guiddef.h>

namespace velmo::platform {

// D3D11_DECODER_PROFILE_H264_VLD_NOFGT: H.264 variable-length decoding without film grain;
// the same value as DXVA2_ModeH264_E in dxva2api.h.
inline constexpr GUID kD3D11DecoderProfileH264VldNoFgt = {
    0x1B81BE68, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};

}  // namespace velmo::platform
