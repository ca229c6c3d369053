/*
 * Writes and deletes the source's COM registration, taking names and data from registry_layout.
 * Registration creates the CLSID key, then InProcServer32 beneath it, and returns at the first
 * error without undoing what was already written. Removal deletes the whole CLSID subtree and may
 * be repeated.
 */
#include "source/source_registry.h"

#include "diagnostics/unique_handle.h"
#include "diagnostics/utf16.h"
#include "source/source_rules.h"

namespace velmo::source {

namespace {

using windows::UniqueKey;

const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

LSTATUS set_string(HKEY key, const std::u16string& name, const std::u16string& data) {
    // REG_SZ data is sized in bytes with its terminator: "Both" gives (4 + 1) * 2 = 10.
    return RegSetValueExW(key, name.empty() ? nullptr : wide(name), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(char16_t)));
}

}  // namespace

HRESULT register_server_at(const std::wstring& dll_path) {
    const auto layout = registry_layout(windows::u16_from_wide(dll_path));
    UniqueKey clsid;
    // KEY_WOW64_64KEY keeps a 32-bit caller out of the redirected view, and KEY_CREATE_SUB_KEY is
    // needed for the InProcServer32 key made through this handle.
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide(layout[0].key), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WOW64_64KEY | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, out_param(clsid), nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    status = set_string(clsid.get(), layout[0].name, layout[0].data);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    UniqueKey server;
    // The name is relative to the CLSID handle and must stay equal to the last part of
    // layout[1].key, which is not read here.
    status = RegCreateKeyExW(clsid.get(), L"InProcServer32", 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_SET_VALUE, nullptr, out_param(server), nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    status = set_string(server.get(), layout[1].name, layout[1].data);
    if (status == ERROR_SUCCESS) status = set_string(server.get(), layout[2].name, layout[2].data);
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT unregister_server() {
    UniqueKey root;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(kClsidRoot), 0,
                                   KEY_WOW64_64KEY | DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE,
                                   out_param(root));
    // Without the CLSID root there is nothing to remove, which is the state the caller wants.
    if (status == ERROR_FILE_NOT_FOUND) return S_OK;
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    status = RegDeleteTreeW(root.get(), wide(kMediaSourceClsidText));
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return S_OK;
    return HRESULT_FROM_WIN32(status);
}

}  // namespace velmo::source
