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

struct KeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

LSTATUS set_string(HKEY key, const std::u16string& name, const std::u16string& data) {
    return RegSetValueExW(key, name.empty() ? nullptr : wide(name), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
}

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

HRESULT register_server_at(const std::wstring& dll_path) {
    const auto layout = registry_layout(windows::u16_from_wide(dll_path));
    HKEY raw = nullptr;
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(layout[0].key), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WOW64_64KEY | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &raw, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    const UniqueKey clsid(raw);
    status = set_string(clsid.get(), layout[0].name, layout[0].data);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    raw = nullptr;
    status = RegCreateKeyExW(clsid.get(), L"InProcServer32", 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE, nullptr, &raw, nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    const UniqueKey server(raw);
    status = set_string(server.get(), layout[1].name, layout[1].data);
    if (status == ERROR_SUCCESS) status = set_string(server.get(), layout[2].name, layout[2].data);
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT unregister_server() {
    HKEY raw = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(kClsidRoot), 0,
                                   KEY_WOW64_64KEY | DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &raw);
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    const UniqueKey root(raw);
    status = RegDeleteTreeW(root.get(), wide(kMediaSourceClsidText));
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return S_OK;
    return HRESULT_FROM_WIN32(status);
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
            pointer->AddRef();
            *object = pointer;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

}  // namespace velmo::source
