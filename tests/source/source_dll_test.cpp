// VelmoVirtualCameraSource.dll itself under Wine: its four exports, what registration writes
// in the 64-bit registry view (and nothing in the 32-bit one), COM loading it from there,
// activation without mfsensorgroup.dll, unloading, removal, and its debug lines.
#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "source/module.h"
#include "tests/fakes/debug_output_reader.h"

namespace velmo::source {
namespace {

// Climbs from the test program to the DLL: the first parent_path() drops the file name, the next
// two go up two folders. A program at C:\out\tests\source\t.exe therefore loads
// C:\out\app\VelmoVirtualCameraSource.dll, so the build's folder depth must not change without
// this line.
std::filesystem::path dll_path() {
    wchar_t buffer[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
    return std::filesystem::path(buffer).parent_path().parent_path().parent_path() / "app" /
           "VelmoVirtualCameraSource.dll";
}

const wchar_t kKey[] = L"Software\\Classes\\CLSID\\{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}";

// A REG_SZ value with its byte size, or nothing.
struct Value {
    DWORD bytes = 0;
    std::wstring text;
};
// Returns false and leaves value untouched if the key cannot be opened. Once it is open, value is
// overwritten even if the query fails, so callers must look at the result first. Any type other
// than REG_SZ also counts as a failure.
bool read_value(REGSAM view, const std::wstring& key, const wchar_t* name, Value& value) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    wchar_t data[1024] = {};
    // The size goes both ways: the room in data on entry, the stored byte count on return.
    value.bytes = sizeof data;
    const LSTATUS status =
        RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &value.bytes);
    RegCloseKey(opened);
    value.text = data;
    return status == ERROR_SUCCESS && type == REG_SZ;
}

using Export = HRESULT(STDAPICALLTYPE*)();
using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

template <typename F>
F export_of(HMODULE module, const char* name) {
    // GetProcAddress gives null for a missing name, which SetUp checks. The step through void*
    // avoids a direct cast between unlike function pointer types.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class SourceDll : public testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        MFStartup(MF_VERSION, MFSTARTUP_FULL);
        module = LoadLibraryW(dll_path().c_str());
        ASSERT_NE(module, nullptr) << dll_path();
        register_server = export_of<Export>(module, "DllRegisterServer");
        unregister_server = export_of<Export>(module, "DllUnregisterServer");
        can_unload = export_of<Export>(module, "DllCanUnloadNow");
        class_object = export_of<GetClassObject>(module, "DllGetClassObject");
        ASSERT_TRUE(register_server && unregister_server && can_unload && class_object);
    }
    // googletest runs this even when an assertion stops SetUp, hence the null checks.
    // Unregistering has to come before FreeLibrary, since the export pointers lead into the
    // module.
    void TearDown() override {
        if (unregister_server) unregister_server();
        if (module) FreeLibrary(module);
        MFShutdown();
        CoUninitialize();
    }
    HMODULE module = nullptr;
    Export register_server = nullptr, unregister_server = nullptr, can_unload = nullptr;
    GetClassObject class_object = nullptr;
};

TEST_F(SourceDll, RegistersLoadsThroughComAndUnregisters) {
    ASSERT_EQ(unregister_server(), S_OK) << "no key yet counts as removed";
    for (int round = 0; round < 2; ++round) {  // registering twice leaves the same three values
        SCOPED_TRACE(round);
        ASSERT_EQ(register_server(), S_OK);
        Value name, path, model;
        // A null name reads the key's default value.
        ASSERT_TRUE(read_value(KEY_WOW64_64KEY, kKey, nullptr, name));
        EXPECT_EQ(name.text, L"Velmo Virtual Camera Media Source");
        // 33 characters and the terminating zero, two bytes each: 34 * 2 = 68.
        EXPECT_EQ(name.bytes, 68u);
        ASSERT_TRUE(read_value(KEY_WOW64_64KEY, std::wstring(kKey) + L"\\InProcServer32", nullptr, path));
        wchar_t loaded[MAX_PATH * 2] = {};
        // The loader is asked for its own spelling of the path, because the comparison below is on
        // text and dll_path() may be spelled differently.
        GetModuleFileNameW(module, loaded, MAX_PATH * 2);
        EXPECT_EQ(path.text, loaded);
        EXPECT_EQ(path.bytes, (wcslen(loaded) + 1) * sizeof(wchar_t));
        ASSERT_TRUE(
            read_value(KEY_WOW64_64KEY, std::wstring(kKey) + L"\\InProcServer32", L"ThreadingModel", model));
        EXPECT_EQ(model.text, L"Both");
        EXPECT_EQ(model.bytes, 10u);
    }
    // The same key string is used for both views; only the KEY_WOW64 flag chooses between them.
    Value absent;
    EXPECT_FALSE(read_value(KEY_WOW64_32KEY, kKey, nullptr, absent)) << "nothing in the 32-bit view";

    {
        // The braces release the object before the unload check below; while it lives the DLL must
        // answer S_FALSE.
        Microsoft::WRL::ComPtr<IMFActivate> activate;
        ASSERT_EQ(CoCreateInstance(kMediaSourceClsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IMFActivate),
                                   reinterpret_cast<void**>(activate.GetAddressOf())),
                  S_OK);
        EXPECT_EQ(can_unload(), S_FALSE);
        // Wine has no mfsensorgroup.dll: activation says so and keeps nothing.
        Microsoft::WRL::ComPtr<IMFMediaSource> source;
        EXPECT_EQ(activate->ActivateObject(__uuidof(IMFMediaSource),
                                           reinterpret_cast<void**>(source.GetAddressOf())),
                  static_cast<HRESULT>(0x8007007E));
    }
    // The fixture's own LoadLibraryW reference keeps the module mapped whatever COM frees here, so
    // the export pointers stay callable. S_OK afterwards also shows that the failed activation
    // left no reference behind.
    CoFreeUnusedLibraries();
    EXPECT_EQ(can_unload(), S_OK);

    ASSERT_EQ(unregister_server(), S_OK);
    Microsoft::WRL::ComPtr<IMFActivate> gone;
    // The DLL is still mapped, yet COM finds the class through the registry, so removing the key
    // is enough to make this fail.
    EXPECT_EQ(CoCreateInstance(kMediaSourceClsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IMFActivate),
                               reinterpret_cast<void**>(gone.GetAddressOf())),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(unregister_server(), S_OK) << "a second removal";
}

TEST_F(SourceDll, DebugLinesThroughTheExports) {
    windows::test::DebugOutputReader reader;
    ASSERT_TRUE(reader.ready());
    Microsoft::WRL::ComPtr<IUnknown> object;
    EXPECT_EQ(
        class_object(GUID_NULL, __uuidof(IClassFactory), reinterpret_cast<void**>(object.GetAddressOf())),
        CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(class_object(kMediaSourceClsid, __uuidof(IClassFactory2),
                           reinterpret_cast<void**>(object.GetAddressOf())),
              E_NOINTERFACE);
    EXPECT_TRUE(
        reader.wait_for("VelmoVirtualCameraSource: class_factory QueryInterface("
                        "{B196B28F-BAB4-101A-B69C-00AA00341D07}) returned E_NOINTERFACE (0x80004002)\n"));
    {
        Microsoft::WRL::ComPtr<IClassFactory> factory;
        ASSERT_EQ(class_object(kMediaSourceClsid, __uuidof(IClassFactory),
                               reinterpret_cast<void**>(factory.GetAddressOf())),
                  S_OK);
        Microsoft::WRL::ComPtr<IMFActivate> activate;
        ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IMFActivate),
                                          reinterpret_cast<void**>(activate.GetAddressOf())),
                  S_OK);
    }
    EXPECT_EQ(reader.count("class_factory"), 1u) << "the wrong CLSID wrote nothing";
    EXPECT_EQ(can_unload(), S_OK);
}

}  // namespace
}  // namespace velmo::source
