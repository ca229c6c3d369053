// The media-source module: its one CLSID, the live-object and server-lock counts that decide
// DllCanUnloadNow, registration in HKEY_LOCAL_MACHINE (64-bit view), the COM reference count
// every object of the module shares, and the debug output (the DLL has no log file).
#pragma once

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "diagnostics/com_owners.h"
#include "source/source_registry.h"

namespace velmo::source {

inline constexpr CLSID kMediaSourceClsid = {
    0x5e0c3a72, 0x9d41, 0x4b86, {0xa7, 0xf3, 0x2c, 0x19, 0xd8, 0x4b, 0x60, 0xe5}};

// The DLL's entry point records it; an in-process test library leaves it null (the exe).
void set_module_handle(HMODULE module);

// Objects of the module alive now (class factories, activations, sources, streams).
long live_objects();
std::uint32_t server_lock_count();
// True increments; false decrements unless already zero, without wrapping under a race.
void lock_server(bool lock);
// S_OK when nothing is alive and no lock is held, else S_FALSE.
HRESULT can_unload_now();

// The full path of the module, or the Win32 error (a full buffer counts as too small).
bool module_path(std::wstring& path, DWORD& error);
// register_server_at for this module's own path.
HRESULT register_server();

// "VelmoVirtualCameraSource: stage=<stage> result=0x%08lX\n".
void debug_stage(const wchar_t* stage, HRESULT result);
// Only for E_NOINTERFACE: "... <object> QueryInterface(<iid>) returned E_NOINTERFACE (0x80004002)\n".
void debug_no_interface(const wchar_t* object, REFIID iid, HRESULT result);
void debug_line(const wchar_t* line);

// Every COM object of the module: reference counted, and a live object of the module (for
// DllCanUnloadNow) from construction to destruction.
class ComObject : public windows::RefCount {
public:
    ComObject();
    ~ComObject() override;
};

// QueryInterface over a table of (IID, interface pointer of this object); adds a reference.
HRESULT query_table(REFIID riid, void** object,
                    std::initializer_list<std::pair<const IID*, IUnknown*>> table);

}  // namespace velmo::source
