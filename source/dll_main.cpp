// VelmoVirtualCameraSource.dll: the entry point and the four exports.
#include <windows.h>

#include "source/class_factory.h"
#include "source/module.h"

// Runs under the loader lock, so the work is kept to storing the module handle and turning off
// thread notices.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        velmo::source::set_module_handle(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    return velmo::source::get_class_object(clsid, riid, object);
}

// COM asks this before unloading the DLL: S_OK permits it, S_FALSE keeps the code loaded.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return velmo::source::can_unload_now();
}

// Called by regsvr32, as is DllUnregisterServer with its /u switch.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() {
    return velmo::source::register_server();
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return velmo::source::unregister_server();
}
