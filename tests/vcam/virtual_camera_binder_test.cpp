// MFCreateVirtualCamera's binding and the call the controller makes with it: a missing DLL
// gives its load error, and a success that hands out no camera is not taken as one.
#include "vcam/virtual_camera_binder.h"

#include <gtest/gtest.h>

#include <string>

namespace velmo::windows {
namespace {

// The defaults are values the call should never pass, such as 9 and a pointer of 1. A parameter
// that was not recorded therefore cannot pass for the expected zero or null.
struct Arguments {
    int calls = 0;
    MFVirtualCameraType type = static_cast<MFVirtualCameraType>(9);
    MFVirtualCameraLifetime lifetime = static_cast<MFVirtualCameraLifetime>(9);
    MFVirtualCameraAccess access = static_cast<MFVirtualCameraAccess>(9);
    std::wstring name, source;
    const GUID* categories = reinterpret_cast<const GUID*>(1);
    ULONG count = 9;
} arguments;

HRESULT WINAPI succeeds_without_camera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                                       MFVirtualCameraAccess access, LPCWSTR name, LPCWSTR source,
                                       const GUID* categories, ULONG count, IMFVirtualCamera** camera) {
    // The old count is read before the assignment replaces the whole record. Both names are copied
    // into strings, so they can be checked after the call returns.
    arguments = Arguments{arguments.calls + 1, type, lifetime, access, name, source, categories, count};
    *camera = nullptr;
    return S_OK;
}

// Leaves the out pointer alone, as the failure code alone must decide the result.
HRESULT WINAPI denies(MFVirtualCameraType, MFVirtualCameraLifetime, MFVirtualCameraAccess, LPCWSTR, LPCWSTR,
                      const GUID*, ULONG, IMFVirtualCamera**) {
    return E_ACCESSDENIED;
}

TEST(VirtualCameraBinder, MissingDllGivesItsLoadError) {
    const VirtualCameraFunctions missing = bind_virtual_camera_functions(L"velmo-no-such-sensor-group.dll");
    // This is the Windows error 126, module not found, wrapped as an HRESULT.
    EXPECT_EQ(missing.result, static_cast<HRESULT>(0x8007007E));
    EXPECT_EQ(missing.create, nullptr);
    Microsoft::WRL::ComPtr<IMFVirtualCamera> camera;
    // With no function bound, the stored load error must come back instead of a call through the
    // null pointer.
    EXPECT_EQ(create_velmo_virtual_camera(missing, camera), static_cast<HRESULT>(0x8007007E));
    EXPECT_FALSE(camera);
}

TEST(VirtualCameraBinder, TheCallAndItsResults) {
    Microsoft::WRL::ComPtr<IMFVirtualCamera> camera;
    // S_OK with a null camera must become a failure, or the caller would go on to use an empty
    // pointer.
    EXPECT_EQ(create_velmo_virtual_camera(VirtualCameraFunctions{succeeds_without_camera, S_OK}, camera),
              E_POINTER);
    EXPECT_EQ(arguments.calls, 1);
    EXPECT_EQ(arguments.type, MFVirtualCameraType_SoftwareCameraSource);
    EXPECT_EQ(arguments.lifetime, MFVirtualCameraLifetime_Session);
    EXPECT_EQ(arguments.access, MFVirtualCameraAccess_CurrentUser);
    EXPECT_EQ(arguments.name, L"Velmo");
    EXPECT_EQ(arguments.source, L"{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}");
    EXPECT_EQ(arguments.categories, nullptr);
    EXPECT_EQ(arguments.count, 0u);
    // A real failure code is passed on unchanged and not replaced by E_POINTER.
    EXPECT_EQ(create_velmo_virtual_camera(VirtualCameraFunctions{denies, S_OK}, camera), E_ACCESSDENIED);
}

}  // namespace
}  // namespace velmo::windows
