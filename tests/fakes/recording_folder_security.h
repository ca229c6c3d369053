// The install folder's security calls as a record: Wine keeps no owner or DACL for a file
// (every one reads as the same user's), so tests say whose a folder is and read back which
// objects were re-secured, by the final path of the handle each call was given.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "install/source_installation.h"

namespace velmo::windows::test {

class RecordingFolderSecurity : public FolderSecurity {
public:
    struct Call {
        std::string kind;  // "owner", "protected", "inherited", "read", "move"
        std::wstring path;
    };
    // Whether SYSTEM or Administrators own the folder at this path; all do by default.
    std::function<bool(const std::wstring& path)> trusted = [](const std::wstring&) { return true; };
    // What an object's owner and DACL say: the installer's protected folder by default.
    std::function<install::ObjectSecurity(const std::wstring& path)> described = [](const std::wstring&) {
        return install::ObjectSecurity{install::Trustee::administrators, true,
                                       {{install::Trustee::administrators, true, install::kFileAllAccess, false},
                                        {install::Trustee::other, true, install::kFileReadExecute, false}}};
    };
    std::vector<Call> calls;

    bool owner_trusted(HANDLE folder) override {
        const std::wstring path = final_path(folder);
        calls.push_back({"owner", path});
        return trusted(path);
    }
    DWORD set_protected(HANDLE object, PSID owner, PACL dacl) override {
        calls.push_back({"protected", final_path(object)});
        return owner != nullptr && dacl != nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    DWORD set_inherited(HANDLE object, PSID owner) override {
        calls.push_back({"inherited", final_path(object)});
        return owner != nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    }
    bool read_security(HANDLE object, install::ObjectSecurity& security) override {
        const std::wstring path = final_path(object);
        calls.push_back({"read", path});
        security = described(path);
        return true;
    }
    // A Win32 error to refuse every rename aside with (a user holding the folder open), or none.
    DWORD refuse_moves = ERROR_SUCCESS;
    DWORD move_aside(const std::wstring& from, const std::wstring& to) override {
        calls.push_back({"move", from});
        if (refuse_moves != ERROR_SUCCESS) return refuse_moves;
        return MoveFileExW(from.c_str(), to.c_str(), 0) ? ERROR_SUCCESS : GetLastError();
    }
    std::vector<std::wstring> paths(const std::string& kind) const {
        std::vector<std::wstring> out;
        for (const auto& call : calls)
            if (call.kind == kind) out.push_back(call.path);
        return out;
    }

private:
    static std::wstring final_path(HANDLE handle) {
        wchar_t buffer[MAX_PATH * 2] = {};
        const DWORD length = GetFinalPathNameByHandleW(handle, buffer, MAX_PATH * 2, VOLUME_NAME_DOS);
        std::wstring path(buffer, length < MAX_PATH * 2 ? length : 0);
        if (path.rfind(L"\\\\?\\", 0) == 0) path = path.substr(4);
        return path;
    }
};

}  // namespace velmo::windows::test
