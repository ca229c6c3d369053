#include "install/source_record.h"

#include <windows.h>

#include "diagnostics/unique_handle.h"
#include "install/install_files.h"
#include "install/install_rules.h"

namespace velmo::windows {

std::vector<std::wstring> read_published_copies() {
    std::vector<std::wstring> copies = read_machine_multi_string(install::kSourceRecordKey, install::kPublishedCopiesValue);
    std::erase_if(copies, [](const std::wstring& copy) { return copy.empty(); });
    return copies;
}

namespace {

// One value of the record set, or removed when data is empty (data includes its terminators).
long write_record_value(const wchar_t* name, DWORD type, const std::wstring& data) {
    UniqueKey key;
    LONG code = RegCreateKeyExW(HKEY_LOCAL_MACHINE, install::kSourceRecordKey, 0, nullptr, 0,
                                KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, out_param(key), nullptr);
    if (code != ERROR_SUCCESS) return code;
    if (data.empty()) {
        code = RegDeleteValueW(key.get(), name);
        return code == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : code;
    }
    return RegSetValueExW(key.get(), name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * sizeof(wchar_t)));
}

}  // namespace

long write_published_copies(const std::vector<std::wstring>& copies) {
    std::wstring data;
    for (const auto& copy : copies) data += copy + L'\0';
    if (!data.empty()) data += L'\0';
    return write_record_value(install::kPublishedCopiesValue, REG_MULTI_SZ, data);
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
    return write_record_value(install::kInstallFolderValue, REG_SZ, folder.empty() ? folder : folder + L'\0');
}

}  // namespace velmo::windows
