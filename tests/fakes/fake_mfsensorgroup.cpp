// A stand-in for Windows 11's mfsensorgroup.dll, which Wine lacks, for the throw-away prefix's
// System32: MFCreateVirtualCamera hands out a camera that answers with the HRESULTs the test
// sets in its environment and writes every call, one line each, to the file it names.
//   VELMO_FAKE_CAMERA_RECORD   file the calls are appended to
//   VELMO_FAKE_CAMERA_CREATE, VELMO_FAKE_CAMERA_START, VELMO_FAKE_CAMERA_STOP,
//   VELMO_FAKE_CAMERA_SHUTDOWN, VELMO_FAKE_CAMERA_ATTRIBUTE (SetString of the token) results
//   in hexadecimal ("0x80070005"); S_OK when unset
// As Windows documents it: AddRegistryEntry needs administrator rights (the receiver runs
// without them: E_ACCESSDENIED); a started camera carries its device's symbolic link, and
// Windows lists it under the name it was given with " Windows Virtual Camera" appended.
// The frame pipe's token is recorded where the receiver hands it over: "attribute token=<text>";
// any AddRegistryEntry as "registry <name>=<text>".
#include <windows.h>

#include <mfidl.h>

#include <cwchar>
#include <string>

#include "pipe/pipe_token_attribute.h"
#include "platform/virtual_camera.h"
#include "tests/fakes/fake_com.h"
#include "tests/fakes/fake_dll_script.h"
#include "tests/fakes/fake_media_foundation.h"

namespace {

using velmo::windows::test::environment;
using velmo::windows::test::FakeRefCount;
using velmo::windows::test::ForwardingAttributes;

// Looks the variable up anew for each scripted call and parses it as base 16, where the 0x prefix
// is optional: "0x80070005" and "80070005" both give E_ACCESSDENIED. Text without a leading
// hexadecimal number parses to 0, which is S_OK.
HRESULT scripted(const wchar_t* name) {
    const std::wstring value = environment(name);
    // The value is read as unsigned and then cast, so a code with its top bit set becomes a
    // negative HRESULT, which is what FAILED tests for.
    return value.empty() ? S_OK : static_cast<HRESULT>(std::wcstoul(value.c_str(), nullptr, 16));
}

void record(const std::wstring& line) {
    velmo::windows::test::append_record(L"VELMO_FAKE_CAMERA_RECORD", velmo::windows::test::utf8(line));
}

class FakeVirtualCamera : public ForwardingAttributes<IMFVirtualCamera>, public FakeRefCount {
public:
    // Written on destruction, so the record tells a camera that was let go from one that was only
    // shut down.
    ~FakeVirtualCamera() override { record(L"released"); }
    VELMO_FAKE_UNKNOWN(IMFVirtualCamera, __uuidof(IMFAttributes), __uuidof(IMFVirtualCamera))

    HRESULT STDMETHODCALLTYPE AddDeviceSourceInfo(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddProperty(const DEVPROPKEY*, DEVPROPTYPE, const BYTE*, ULONG) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddRegistryEntry(LPCWSTR name, LPCWSTR subkey, DWORD type, const BYTE* data,
                                               ULONG size) override {
        if (name == nullptr || data == nullptr || type != REG_SZ || subkey != nullptr) return E_INVALIDARG;
        const std::wstring text(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
        record(L"registry " + std::wstring(name) + L"=" + text.c_str());  // up to its terminator
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE SetString(REFGUID key, LPCWSTR value) override {
        if (key == velmo::windows::kFramePipeTokenAttribute) {
            record(L"attribute token=" + std::wstring(value));
            if (const HRESULT refused = scripted(L"VELMO_FAKE_CAMERA_ATTRIBUTE"); FAILED(refused)) return refused;
        }
        return ForwardingAttributes<IMFVirtualCamera>::SetString(key, value);
    }
    HRESULT STDMETHODCALLTYPE Start(IMFAsyncCallback* callback) override {
        record(callback == nullptr ? L"start" : L"start with callback");
        const HRESULT hr = scripted(L"VELMO_FAKE_CAMERA_START");
        if (SUCCEEDED(hr)) {
            ForwardingAttributes<IMFVirtualCamera>::SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                                              kSymbolicLink);
            ForwardingAttributes<IMFVirtualCamera>::SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME,
                                                              (name_ + L" Windows Virtual Camera").c_str());
        }
        return hr;
    }
    explicit FakeVirtualCamera(std::wstring name) : name_(std::move(name)) {}
    static constexpr wchar_t kSymbolicLink[] =
        L"\\\\?\\SWD#VCAMDEVAPI#{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}#{e5323777-f976-4f5b-9b55-b94699c46e44}";
    HRESULT STDMETHODCALLTYPE Stop() override {
        record(L"stop");
        return scripted(L"VELMO_FAKE_CAMERA_STOP");
    }
    HRESULT STDMETHODCALLTYPE Remove() override {
        record(L"remove");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendCameraProperty(REFGUID, ULONG, ULONG, void*, ULONG, void*, ULONG,
                                                 ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateSyncEvent(REFGUID, ULONG, ULONG, HANDLE, IMFCameraSyncObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateSyncSemaphore(REFGUID, ULONG, ULONG, HANDLE, LONG,
                                                  IMFCameraSyncObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        record(L"shutdown");
        return scripted(L"VELMO_FAKE_CAMERA_SHUTDOWN");
    }

private:
    const std::wstring name_;
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI
    MFCreateVirtualCamera(MFVirtualCameraType type, MFVirtualCameraLifetime lifetime,
                          MFVirtualCameraAccess access, LPCWSTR name, LPCWSTR source, const GUID* categories,
                          ULONG count, IMFVirtualCamera** camera) {
    if (camera == nullptr) return E_POINTER;
    *camera = nullptr;
    record(L"create type=" + std::to_wstring(type) + L" lifetime=" + std::to_wstring(lifetime) + L" access=" +
           std::to_wstring(access) + L" name=" + (name ? name : L"") + L" source=" + (source ? source : L"") +
           L" categories=" + (categories ? L"some" : L"none") + L" count=" + std::to_wstring(count));
    const HRESULT hr = scripted(L"VELMO_FAKE_CAMERA_CREATE");
    if (FAILED(hr)) return hr;
    *camera = velmo::windows::test::make_fake<FakeVirtualCamera>(name ? name : L"").Detach();
    return S_OK;
}
