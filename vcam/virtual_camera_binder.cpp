/*
 * Finds MFCreateVirtualCamera at run time and uses it to create the camera object. A binding
 * failure is kept as an HRESULT beside the null pointer and comes back as the result of the later
 * create call.
 */
#include "vcam/virtual_camera_binder.h"

namespace velmo::windows {

VirtualCameraFunctions bind_virtual_camera_functions(const wchar_t* dll_name) {
    VirtualCameraFunctions functions;
    // The module is never freed, because the returned function pointer leads into it.
    HMODULE module = LoadLibraryExW(dll_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        functions.result = HRESULT_FROM_WIN32(GetLastError());
        return functions;
    }
    // FARPROC to the documented signature.
    functions.create = reinterpret_cast<platform::MFCreateVirtualCameraFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "MFCreateVirtualCamera")));
    functions.result = functions.create != nullptr ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    return functions;
}

const VirtualCameraFunctions& system_virtual_camera_functions() {
    // Initialised once, even with several threads calling; a failed binding is kept too, so later
    // calls do not retry.
    static const VirtualCameraFunctions functions = bind_virtual_camera_functions(L"mfsensorgroup.dll");
    return functions;
}

HRESULT create_velmo_virtual_camera(const VirtualCameraFunctions& functions,
                                    Microsoft::WRL::ComPtr<IMFVirtualCamera>& camera) {
    // Drops any earlier camera first, so the caller never keeps an old object after a failure.
    camera.Reset();
    if (FAILED(functions.result) || functions.create == nullptr) {
        return FAILED(functions.result) ? functions.result : E_FAIL;
    }
    const HRESULT hr = functions.create(MFVirtualCameraType_SoftwareCameraSource,
                                        MFVirtualCameraLifetime_Session, MFVirtualCameraAccess_CurrentUser,
                                        kVirtualCameraName, kSourceClsidText, nullptr, 0, &camera);
    if (SUCCEEDED(hr) && !camera) return E_POINTER;
    return hr;
}

}  // namespace velmo::windows
