#include "diagnostics/private_folder.h"

#include <aclapi.h>

#include "diagnostics/unique_handle.h"

namespace velmo::windows {

bool label_private_folder(const std::filesystem::path& folder, DWORD& error) {
    error = ERROR_SUCCESS;
    const UniqueHandle handle(CreateFileW(folder.c_str(), READ_CONTROL | WRITE_OWNER,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        error = GetLastError();
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) {
        error = GetLastError();
        return false;
    }
    // A link planted at the name is not labelled in its target's place.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = ERROR_CANT_ACCESS_FILE;
        return false;
    }
    const UniqueLocalMemory<> descriptor = security_descriptor(L"S:(ML;OICI;NWNR;;;ME)");
    if (!descriptor) {
        error = GetLastError();
        return false;
    }
    PACL sacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorSacl(descriptor.get(), &present, &sacl, &defaulted) || !present) {
        error = GetLastError();
        return false;
    }
    error = SetSecurityInfo(handle.get(), SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl);
    return error == ERROR_SUCCESS;
}

}  // namespace velmo::windows
