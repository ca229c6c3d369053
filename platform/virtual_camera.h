// The Windows 11 virtual camera API from the SDK's mfvirtualcamera.h, and what MinGW-w64 cannot
// take from it: __uuidof for its two interfaces (GCC ignores __declspec(uuid), and the SDK
// defines their IID_ constants only in a library we do not link), and the pointer type of
// MFCreateVirtualCamera, which we bind from mfsensorgroup.dll at run time. The IIDs are held
// against the header by the platform declaration check.
#pragma once

#include <windows.h>

#include <devpropdef.h>
#include <mfidl.h>
#include <mfobjects.h>

// The header declares the API only for NTDDI_WIN10_CO and later; we build for Windows 10 and
// bind at run time, so only this header sees the later version.
#pragma push_macro("NTDDI_VERSION")
#undef NTDDI_VERSION
#define NTDDI_VERSION NTDDI_WIN10_CO
#include <mfvirtualcamera.h>
#pragma pop_macro("NTDDI_VERSION")

__CRT_UUID_DECL(IMFCameraSyncObject, 0x6338b23a, 0x3042, 0x49d2, 0xa3, 0xea, 0xec, 0x0f, 0xed, 0x81, 0x54,
                0x07)
__CRT_UUID_DECL(IMFVirtualCamera, 0x1c08a864, 0xef6c, 0x4c75, 0xaf, 0x59, 0x5f, 0x2d, 0x68, 0xda, 0x95, 0x63)

namespace velmo::platform {

using MFCreateVirtualCameraFunction = decltype(&MFCreateVirtualCamera);

}  // namespace velmo::platform
