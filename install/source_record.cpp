#include "install/source_record.h"

#include <windows.h>

#include "diagnostics/unique_handle.h"
#include "install/install_rules.h"

namespace velmo::windows {

std::vector<std::wstring> read_published_copies() {
    std::vector<std::wstring> out;
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, install::kSourceRecordKey, install::kPublishedCopiesValue,
                     RRF_RT_REG_MULTI_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size == 0 || size > 65536) {
        return out;
    }
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    DWORD read = static_cast<DWORD>((data.size() - 2) * sizeof(wchar_t));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, install::kSourceRecordKey, install::kPublishedCopiesValue,
                     RRF_RT_REG_MULTI_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, data.data(), &read) != ERROR_SUCCESS) {
        return out;
    }
    for (const wchar_t* at = data.data(); *at != L'\0' && at < data.data() + data.size(); at += out.back().size() + 1)
        out.emplace_back(at);
    return out;
}

long write_published_copies(const std::vector<std::wstring>& copies) {
    UniqueKey key;
    LONG code = RegCreateKeyExW(HKEY_LOCAL_MACHINE, install::kSourceRecordKey, 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, out_param(key), nullptr);
    if (code != ERROR_SUCCESS) return code;
    if (copies.empty()) {
        code = RegDeleteValueW(key.get(), install::kPublishedCopiesValue);
        return code == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : code;
    }
    std::wstring data;
    for (const auto& copy : copies) data += copy + L'\0';
    data += L'\0';
    return RegSetValueExW(key.get(), install::kPublishedCopiesValue, 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size() * sizeof(wchar_t)));
}

std::wstring read_install_folder() {
    wchar_t text[1024] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, install::kSourceRecordKey, install::kInstallFolderValue,
                     RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, text, &size) != ERROR_SUCCESS) {
        return {};
    }
    return text;
}

long write_install_folder(const std::wstring& folder) {
    UniqueKey key;
    LONG code = RegCreateKeyExW(HKEY_LOCAL_MACHINE, install::kSourceRecordKey, 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, out_param(key), nullptr);
    if (code != ERROR_SUCCESS) return code;
    if (folder.empty()) {
        code = RegDeleteValueW(key.get(), install::kInstallFolderValue);
        return code == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : code;
    }
    return RegSetValueExW(key.get(), install::kInstallFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                          static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
}

}  // namespace velmo::windows
