// D3D11 video decoder profile GUIDs that the MinGW-w64 headers lack; held against the SDK's
// d3d11.h by tests/platform.
#pragma once

#include <guiddef.h>

namespace velmo::platform {

// D3D11_DECODER_PROFILE_H264_VLD_NOFGT.
inline constexpr GUID kD3D11DecoderProfileH264VldNoFgt = {
    0x1B81BE68, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};

}  // namespace velmo::platform
