// MFCreateVirtualCamera, bound on first use from mfsensorgroup.dll in System32: a load-time
// import would keep velmo_preview.exe from starting on Windows 10, where the DLL is missing.
#pragma once

#include <windows.h>

#include <wrl/client.h>

#include "platform/virtual_camera.h"

namespace velmo::windows {

struct VirtualCameraFunctions {
    platform::MFCreateVirtualCameraFunction create = nullptr;
    HRESULT result = E_FAIL;  // S_OK when bound, else HRESULT_FROM_WIN32 of the load error
};

// Loads the named DLL (System32 only for a bare name) and binds the function; it stays loaded.
VirtualCameraFunctions bind_virtual_camera_functions(const wchar_t* dll_name);
// mfsensorgroup.dll, bound once per process.
const VirtualCameraFunctions& system_virtual_camera_functions();

inline constexpr wchar_t kVirtualCameraName[] = L"Velmo";
inline constexpr wchar_t kSourceClsidText[] = L"{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}";

// The session-lifetime, current-user software camera "Velmo" on our source CLSID with the
// default categories. Unbound: the load error. A success that hands out no object: E_POINTER.
HRESULT create_velmo_virtual_camera(const VirtualCameraFunctions& functions,
                                    Microsoft::WRL::ComPtr<IMFVirtualCamera>& camera);

}  // namespace velmo::windows
