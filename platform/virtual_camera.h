// The Windows 11 virtual camera API (mfvirtualcamera.h, mfsensorgroup.dll), which MinGW-w64
// lacks. Declared from Microsoft's documented ABI (SDK 22000): IMFVirtualCamera extends
// IMFAttributes with 11 methods at slots 33-43.
#pragma once

#include <windows.h>

#include <devpropdef.h>
#include <mfidl.h>
#include <mfobjects.h>

enum MFVirtualCameraType { MFVirtualCameraType_SoftwareCameraSource = 0 };
enum MFVirtualCameraLifetime { MFVirtualCameraLifetime_Session = 0, MFVirtualCameraLifetime_System = 1 };
enum MFVirtualCameraAccess { MFVirtualCameraAccess_CurrentUser = 0, MFVirtualCameraAccess_AllUsers = 1 };

// Slots 3-4 after IUnknown; Shutdown returns nothing.
MIDL_INTERFACE("6338B23A-3042-49D2-A3EA-EC0FED815407")
IMFCameraSyncObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE WaitOnSignal(DWORD timeOutInMs) = 0;
    virtual void STDMETHODCALLTYPE Shutdown() = 0;
};
__CRT_UUID_DECL(IMFCameraSyncObject, 0x6338b23a, 0x3042, 0x49d2, 0xa3, 0xea, 0xec, 0x0f, 0xed, 0x81, 0x54,
                0x07)

MIDL_INTERFACE("1C08A864-EF6C-4C75-AF59-5F2D68DA9563")
IMFVirtualCamera : public IMFAttributes {
    virtual HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR DeviceSourceInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddProperty(const DEVPROPKEY* pKey, DEVPROPTYPE Type,
                                                  const BYTE* pbData, ULONG cbData) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR EntryName, LPCWSTR SubkeyPath, DWORD dwRegType,
                                                       const BYTE* pbData, ULONG cbData) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback * pCallback) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Remove() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource * *ppMediaSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE SendCameraProperty(
        REFGUID propertySet, ULONG propertyId, ULONG propertyFlags, void* propertyPayload,
        ULONG propertyPayloadLength, void* data, ULONG dataLength, ULONG* dataWritten) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSyncEvent(REFGUID kseventSet, ULONG kseventId, ULONG kseventFlags,
                                                      HANDLE eventHandle,
                                                      IMFCameraSyncObject * *cameraSyncObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(
        REFGUID kseventSet, ULONG kseventId, ULONG kseventFlags, HANDLE semaphoreHandle,
        LONG semaphoreAdjustment, IMFCameraSyncObject * *cameraSyncObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE Shutdown() = 0;
};
__CRT_UUID_DECL(IMFVirtualCamera, 0x1c08a864, 0xef6c, 0x4c75, 0xaf, 0x59, 0x5f, 0x2d, 0x68, 0xda, 0x95, 0x63)

namespace velmo::platform {

using MFCreateVirtualCameraFunction = HRESULT(WINAPI*)(MFVirtualCameraType type,
                                                       MFVirtualCameraLifetime lifetime,
                                                       MFVirtualCameraAccess access, LPCWSTR friendlyName,
                                                       LPCWSTR sourceId, const GUID* categories,
                                                       ULONG categoryCount, IMFVirtualCamera** virtualCamera);

}  // namespace velmo::platform
