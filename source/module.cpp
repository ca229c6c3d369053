/*
 * Keeps the two counts that decide whether the DLL may leave memory, finds the module's path for
 * registration, and gives its COM objects one QueryInterface routine. A ComObject raises the
 * atomic object count on construction and lowers it on destruction, lock_server moves the lock
 * count, and can_unload_now reads both. In a DLL, set_module_handle has to run before module_path:
 * with a null handle GetModuleFileNameW returns the executable's path.
 */
#include "source/module.h"

#include <cwchar>
#include <memory>
#include <vector>

#include "diagnostics/utf16.h"
#include "source/source_rules.h"

namespace velmo::source {

namespace {

HMODULE module_handle_ = nullptr;
std::atomic<long> live_objects_{0};
std::atomic<std::uint32_t> server_locks_{0};

}  // namespace

void set_module_handle(HMODULE module) {
    module_handle_ = module;
}

ComObject::ComObject() {
    ++live_objects_;
}
ComObject::~ComObject() {
    --live_objects_;
}

long live_objects() {
    return live_objects_.load();
}

std::uint32_t server_lock_count() {
    return server_locks_.load();
}

void lock_server(bool lock) {
    if (lock) {
        ++server_locks_;
        return;
    }
    std::uint32_t count = server_locks_.load();
    // A failed exchange reloads count, so each retry tests the current value against zero. When
    // two unlocks race on a count of 1, one stores 0 and the other then reads 0 and stops, where a
    // plain decrement would wrap to 4294967295.
    while (count != 0 && !server_locks_.compare_exchange_weak(count, count - 1)) {
    }
}

HRESULT can_unload_now() {
    return server_locks_.load() == 0 && live_objects_.load() == 0 ? S_OK : S_FALSE;
}

bool module_path(std::wstring& path, DWORD& error) {
    // Long paths are allowed; a truncated path must never be registered.
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(module_handle_, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
        error = GetLastError();
        return false;
    }
    // A truncated path is not reported as 0: the call fills the buffer and returns its size, so
    // 32768 here means the path was cut.
    if (length >= buffer.size()) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    path.assign(buffer.data(), length);
    return true;
}

HRESULT register_server() {
    std::wstring path;
    DWORD error = 0;
    if (!module_path(path, error)) return HRESULT_FROM_WIN32(error);
    return register_server_at(path);
}

void debug_line(const wchar_t* line) {
    OutputDebugStringW(line);
}

void debug_stage(const wchar_t* stage, HRESULT result) {
    wchar_t line[240];
    std::swprintf(line, 240, L"VelmoVirtualCameraSource: stage=%ls result=0x%08lX\n", stage,
                  static_cast<unsigned long>(result));
    OutputDebugStringW(line);
}

void debug_no_interface(const wchar_t* object, REFIID iid, HRESULT result) {
    if (result != E_NOINTERFACE) return;
    wchar_t text[64];
    const int length = StringFromGUID2(iid, text, 64);
    wchar_t line[256];
    std::swprintf(line, 256,
                  L"VelmoVirtualCameraSource: %ls QueryInterface(%ls) returned E_NOINTERFACE (0x%08lX)\n",
                  object, length <= 1 ? L"<invalid IID>" : text, static_cast<unsigned long>(E_NOINTERFACE));
    OutputDebugStringW(line);
}

HRESULT query_table(REFIID riid, void** object,
                    std::initializer_list<std::pair<const IID*, IUnknown*>> table) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    for (const auto& [iid, pointer] : table) {
        if (riid == *iid) {
            // The reference is taken before the pointer is handed out, and the caller owns it.
            pointer->AddRef();
            *object = pointer;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

}  // namespace velmo::source
