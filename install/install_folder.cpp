#include "install/install_folder.h"

#include <aclapi.h>
#include <sddl.h>

#include <cwchar>

#include <cstring>

#include "diagnostics/error_text.h"
#include "install/install_files.h"
#include "install/install_rules.h"
#include "install/no_follow.h"

namespace velmo::windows {

using install::join;

namespace {

// NT SERVICE\TrustedInstaller, which owns what Windows installs.
constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

install::Trustee trustee(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return install::Trustee::other;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) return install::Trustee::system;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return install::Trustee::administrators;
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return install::Trustee::other;
    const UniqueLocalMemory<wchar_t> owned(text);
    return std::wcscmp(text, kTrustedInstallerSid) == 0 ? install::Trustee::trusted_installer : install::Trustee::other;
}

}  // namespace

bool object_security(PSECURITY_DESCRIPTOR descriptor, install::ObjectSecurity& security) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL owner_defaulted = FALSE, dacl_present = FALSE, dacl_defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted) ||
        !GetSecurityDescriptorDacl(descriptor, &dacl_present, &dacl, &dacl_defaulted)) {
        return false;
    }
    security = install::ObjectSecurity{};
    security.owner = trustee(owner);
    security.has_dacl = dacl_present && dacl != nullptr;
    for (DWORD i = 0; security.has_dacl && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        // Allowed and denied entries share their layout: header, mask, then the SID.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) {
            // An entry of a kind not read here (object, callback) might allow anything: counted
            // as one that does.
            security.entries.push_back({install::Trustee::other, true, install::kReplaceRights, false});
            continue;
        }
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        security.entries.push_back({trustee(const_cast<DWORD*>(&ace->SidStart)),
                                    header->AceType == ACCESS_ALLOWED_ACE_TYPE, ace->Mask,
                                    (header->AceFlags & INHERIT_ONLY_ACE) != 0});
    }
    return true;
}

namespace {

class PlatformFolderSecurity : public FolderSecurity {
public:
    bool owner_trusted(HANDLE object) override {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS) {
            return false;
        }
        const UniqueLocalMemory<> owned(descriptor);
        return owner != nullptr &&
               (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    }
    DWORD set_protected(HANDLE object, PSID owner, PACL dacl) override {
        return SetSecurityInfo(object, SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               owner, nullptr, dacl, nullptr);
    }
    bool read_security(HANDLE object, install::ObjectSecurity& security) override {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
            return false;
        }
        const UniqueLocalMemory<> owned(descriptor);
        return object_security(descriptor, security);
    }
    DWORD move_aside(const std::wstring& from, const std::wstring& to) override {
        return MoveFileExW(from.c_str(), to.c_str(), 0) ? ERROR_SUCCESS : GetLastError();
    }
    DWORD set_inherited(HANDLE object, PSID owner) override {
        ACL empty{};
        InitializeAcl(&empty, sizeof empty, ACL_REVISION);
        return SetSecurityInfo(object, SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   UNPROTECTED_DACL_SECURITY_INFORMATION,
                               owner, nullptr, &empty, nullptr);
    }
};

constexpr DWORD kSecureAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER;
constexpr wchar_t kAsideMark[] = L".untrusted-";

// A name beside path that nothing has yet: path.untrusted-<filetime>-<pid>.
std::wstring aside_name(const std::wstring& path) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t stamp = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return path + kAsideMark + std::to_wstring(stamp) + L"-" + std::to_wstring(GetCurrentProcessId());
}

// Whether an entry's name is one this code gave it when it set it aside.
bool is_set_aside_name(const std::wstring& name) {
    return name.find(kAsideMark) != std::wstring::npos;
}

// Renames what the handle is open on (never a link's target: the handle refused links) to a
// new name in the same folder; a Win32 error.
DWORD rename_through_handle(HANDLE handle, const std::wstring& to) {
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.c_str(), to.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))
               ? ERROR_SUCCESS
               : GetLastError();
}

// Why an entry below an adopted folder must not be reset in place, or nothing.
const char* untrusted_reason(HANDLE entry, bool directory, FolderSecurity& security) {
    if (!security.owner_trusted(entry)) return "not owned by SYSTEM or Administrators";
    BY_HANDLE_FILE_INFORMATION information{};
    if (!directory && (!GetFileInformationByHandle(entry, &information) || information.nNumberOfLinks != 1))
        return "a file with another hard link";
    return nullptr;
}

}  // namespace

FolderSecurity& platform_folder_security() {
    static PlatformFolderSecurity security;
    return security;
}

bool ProtectedDescriptor::build(std::string& cause) {
    std::vector<EXPLICIT_ACCESS_W> entries;
    const auto access = install::install_folder_access();
    sids_.assign(access.size(), {});
    for (std::size_t i = 0; i < access.size(); ++i) {
        if (!well_known_sid(sid_type(access[i].who), sids_[i])) {
            cause = win32_error_message(GetLastError());
            return false;
        }
        EXPLICIT_ACCESS_W e{};
        e.grfAccessPermissions = access[i].rights;
        e.grfAccessMode = SET_ACCESS;
        e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids_[i].data());
        entries.push_back(e);
    }
    if (!well_known_sid(WinBuiltinAdministratorsSid, owner_)) {
        cause = win32_error_message(GetLastError());
        return false;
    }
    const DWORD made = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &dacl_);
    dacl_memory_.reset(dacl_);
    if (made != ERROR_SUCCESS || !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, owner_.data(), FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl_, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        cause = win32_error_message(made != ERROR_SUCCESS ? made : GetLastError());
        return false;
    }
    attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
    return true;
}

bool secure_install_folder(std::wstring& install_root, StructuredLog& log, FolderSecurity& security,
                           std::string& error) {
    std::wstring velmo = parent_folder(install_root);
    ProtectedDescriptor descriptor;
    std::string cause;
    if (!descriptor.build(cause)) {
        error = directory_text(velmo, cause);
        return false;
    }

    // Made by us with the descriptor, or adopted only when it is the administrators' already.
    // What anyone else put there goes aside once; a second squatter in the same moment fails
    // this run. What cannot be set aside is left, and a folder of our own made beside it.
    NoFollowHandle folder;
    for (int attempt = 0; attempt < 2 && !folder.handle; ++attempt) {
        const bool created = CreateDirectoryW(velmo.c_str(), descriptor.attributes()) != 0;
        if (!created && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = directory_text(velmo, win32_error_message(GetLastError()));
            return false;
        }
        folder = open_no_follow(velmo, kSecureAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (!folder.handle && !folder.link) {
            error = directory_text(velmo, win32_error_message(folder.error));
            return false;
        }
        const char* reason = folder.link                                ? "a link"
                             : !folder.directory                        ? "not a folder"
                             : !created && !security.owner_trusted(folder.handle.get()) ? "not owned by SYSTEM or Administrators"
                                                                                       : nullptr;
        if (reason == nullptr) break;
        folder.handle.reset();
        // The rename moves the name itself (a link is never followed), inside ProgramData,
        // which only administrators control.
        const std::wstring aside = aside_name(velmo);
        const DWORD moved = security.move_aside(velmo, aside);
        if (moved == ERROR_SUCCESS) {
            write_owned(log, "warning", "virtual_camera_install_folder_set_aside",
                        {{"path", utf8_from_wide(velmo)}, {"moved_to", utf8_from_wide(aside)}, {"reason", reason}});
            continue;
        }
        std::uint64_t random_part = 0;
        const bool named = random_u64(random_part);
        const std::wstring own = join(parent_folder(velmo), install::fallback_folder_name(random_part));
        if (!named || !CreateDirectoryW(own.c_str(), descriptor.attributes())) {
            error = directory_text(velmo, win32_error_message(moved));
            return false;
        }
        write_owned(log, "warning", "virtual_camera_install_folder_fallback",
                    {{"path", utf8_from_wide(velmo)},
                     {"reason", reason},
                     {"set_aside_error", win32_error_message(moved)},
                     {"install_folder", utf8_from_wide(own)}});
        velmo = own;
        install_root = join(own, install::file_name(install_root));
        folder = open_no_follow(velmo, kSecureAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (!folder.handle || !folder.directory) {
            error = directory_text(velmo, folder.link ? "it is a link to another place" : win32_error_message(folder.error));
            return false;
        }
    }
    if (!folder.handle) {
        error = directory_text(velmo, "it is a link to another place");
        return false;
    }
    DWORD code = security.set_protected(folder.handle.get(), descriptor.owner(), descriptor.dacl());
    if (code != ERROR_SUCCESS) {
        error = directory_text(velmo, win32_error_message(code));
        return false;
    }
    // Everything already below: what is not the administrators' goes aside (someone may still
    // hold a handle that lets them change it), the rest is reset to our owner and the inherited
    // entries alone, each through a handle that refuses links, so a link inside is refused,
    // never followed. A folder is reset before its entries are listed.
    std::string failure;
    walk_tree(velmo, [&](const std::wstring& path, const std::wstring& name, DWORD) {
        if (is_set_aside_name(name)) return Walk::skip;  // set aside by an earlier run: left alone
        const NoFollowHandle entry = open_no_follow(path, kSecureAccess | DELETE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (!entry.handle) {
            failure = directory_text(path, entry.link ? "it is a link to another place"
                                                      : win32_error_message(entry.error));
            return Walk::stop;
        }
        if (const char* reason = untrusted_reason(entry.handle.get(), entry.directory, security)) {
            const std::wstring aside = aside_name(path);
            const DWORD renamed = rename_through_handle(entry.handle.get(), aside);
            if (renamed != ERROR_SUCCESS) {
                failure = directory_text(path, win32_error_message(renamed));
                return Walk::stop;
            }
            write_owned(log, "warning", "virtual_camera_install_folder_set_aside",
                        {{"path", utf8_from_wide(path)}, {"moved_to", utf8_from_wide(aside)}, {"reason", reason}});
            return Walk::skip;
        }
        const DWORD reset = security.set_inherited(entry.handle.get(), descriptor.owner());
        if (reset == ERROR_SUCCESS) return Walk::descend;
        failure = directory_text(path, win32_error_message(reset));
        return Walk::stop;
    });
    if (!failure.empty()) {
        error = failure;
        return false;
    }
    return true;
}

}  // namespace velmo::windows
