// The camera attribute that carries the frame pipe's per-start token (a string, the token's
// text): the receiver sets it on its IMFVirtualCamera, the media source reads it from its
// activation. Windows code of both deliverables.
#pragma once

#include <guiddef.h>

namespace velmo::windows {

// {8B5D2C61-3F0A-4E7B-9C14-6A2E9D07B3F1}
inline constexpr GUID kFramePipeTokenAttribute = {
    0x8b5d2c61, 0x3f0a, 0x4e7b, {0x9c, 0x14, 0x6a, 0x2e, 0x9d, 0x07, 0xb3, 0xf1}};

}  // namespace velmo::windows
