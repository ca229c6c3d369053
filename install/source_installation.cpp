#include "install/source_installation.h"

#include <aclapi.h>
#include <mfapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "diagnostics/error_text.h"
#include "install/no_follow.h"
#include "source/source_registry.h"
#include "vcam/virtual_camera_binder.h"

namespace velmo::windows {

namespace {

using install::join;
using install::kClsidText;
using install::kSourceDllName;

constexpr wchar_t kInProcServerKey[] =
    L"Software\\Classes\\CLSID\\{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}\\InProcServer32";
constexpr wchar_t kRegisterArgument[] = L"--register-virtual-camera-source";
constexpr DWORD kUnreadableExitCode = 31;
constexpr DWORD kCompareBlock = 65536;

std::wstring parent_folder(const std::wstring& path) {
    const std::wstring normalized = install::normalize_path(path);
    const std::size_t at = normalized.rfind(L'\\');
    return at == std::wstring::npos ? std::wstring() : normalized.substr(0, at);
}

bool is_reparse_point(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

UniqueHandle open_for_reading(const std::wstring& path) {
    return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Reads exactly size bytes; false on a failed or short read.
bool read_exactly(HANDLE file, std::uint8_t* data, std::uint64_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD read = 0;
        if (!ReadFile(file, data, chunk, &read, nullptr) || read != chunk) return false;
        data += read;
        size -= read;
    }
    return true;
}

std::string directory_text(const std::wstring& folder, const std::string& cause) {
    return "Could not create the stable virtual-camera directory " + utf8_from_wide(folder) + " (" + cause +
           ").";
}

// Visits everything below folder, depth first; a reparse point is visited but never entered,
// an unreadable folder is skipped. visit returns false to stop the walk (walk_tree then too).
bool walk_tree(
    const std::wstring& folder,
    const std::function<bool(const std::wstring& path, const std::wstring& name, DWORD attributes)>& visit) {
    WIN32_FIND_DATAW entry{};
    HANDLE raw = FindFirstFileExW(join(folder, L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                  nullptr, 0);
    if (raw == INVALID_HANDLE_VALUE) return true;
    const std::unique_ptr<void, decltype(&FindClose)> search(raw, FindClose);
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = join(folder, name);
        const DWORD attributes = entry.dwFileAttributes;
        if (!visit(path, name, attributes)) return false;
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !walk_tree(path, visit)) {
            return false;
        }
    } while (FindNextFileW(raw, &entry));
    return true;
}

bool well_known_sid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& sid) {
    sid.assign(SECURITY_MAX_SID_SIZE, 0);
    DWORD size = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, sid.data(), &size) != 0;
}

WELL_KNOWN_SID_TYPE sid_type(install::Principal who) {
    switch (who) {
        case install::Principal::system:
            return WinLocalSystemSid;
        case install::Principal::administrators:
            return WinBuiltinAdministratorsSid;
        case install::Principal::local_service:
            return WinLocalServiceSid;
        case install::Principal::users:
            return WinBuiltinUsersSid;
    }
    return WinBuiltinUsersSid;
}

}  // namespace

ElevatedLaunch launch_elevated(const std::wstring& executable, const std::wstring& parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = executable.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    ElevatedLaunch launch;
    if (!ShellExecuteExW(&info)) {
        launch.error = GetLastError();
        return launch;
    }
    launch.process.reset(info.hProcess);
    return launch;
}

bool resolve_executable_path(std::wstring& path, std::string& error) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) {
        const DWORD code = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        error = "Could not resolve velmo_preview.exe (" + win32_error_message(code) + ").";
        return false;
    }
    path.assign(buffer.data(), length);
    return true;
}

bool resolve_install_root(std::wstring& root, std::string& error) {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &folder);
    const UniqueTaskMemory<wchar_t> owner(folder);
    if (FAILED(hr) || folder == nullptr) {
        error = "Could not resolve ProgramData for the virtual-camera source (" + hresult_hex(hr) + ").";
        return false;
    }
    root = join(join(folder, L"Velmo"), L"VirtualCamera");
    return true;
}

bool is_process_elevated() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

bool is_regular_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool files_identical(const std::wstring& a, const std::wstring& b) {
    if (!is_regular_file(a) || !is_regular_file(b)) return false;
    const UniqueHandle first = open_for_reading(a), second = open_for_reading(b);
    LARGE_INTEGER size_a{}, size_b{};
    if (!first || !second || !GetFileSizeEx(first.get(), &size_a) || !GetFileSizeEx(second.get(), &size_b) ||
        size_a.QuadPart != size_b.QuadPart) {
        return false;
    }
    std::vector<std::uint8_t> block_a(kCompareBlock), block_b(kCompareBlock);
    for (std::uint64_t left = static_cast<std::uint64_t>(size_a.QuadPart); left > 0;) {
        const DWORD chunk = left < kCompareBlock ? static_cast<DWORD>(left) : kCompareBlock;
        if (!read_exactly(first.get(), block_a.data(), chunk) ||
            !read_exactly(second.get(), block_b.data(), chunk) ||
            std::memcmp(block_a.data(), block_b.data(), chunk) != 0) {
            return false;
        }
        left -= chunk;
    }
    return true;
}

namespace {

bool sha256_hex(const std::vector<std::uint8_t>& data, std::string& hex, std::string& error) {
    BYTE digest[64] = {};
    DWORD digest_size = sizeof digest;
    if (!CryptHashCertificate2(L"SHA256", 0, nullptr, data.data(), static_cast<DWORD>(data.size()), digest,
                               &digest_size)) {
        error = "SHA-256/hash: could not fingerprint the staged virtual-camera source (" +
                win32_error_message(GetLastError()) + ").";
        return false;
    }
    if (digest_size != 32) {
        error = "SHA-256/result: Windows returned an unexpected digest size.";
        return false;
    }
    hex = install::hex_text(std::span<const std::uint8_t>(digest, 32));
    return true;
}

// The staged DLL read once, writers shut out: what is hashed is what is published.
bool read_staged(const std::wstring& path, std::vector<std::uint8_t>& data, std::string& error) {
    DWORD code = ERROR_SUCCESS;
    if (read_whole_file(path, false, data, code)) {
        if (!data.empty()) return true;
        error = "SHA-256/size: the staged virtual-camera source has an invalid size.";
        return false;
    }
    if (code == ERROR_FILE_TOO_LARGE) {
        error = "SHA-256/size: the staged virtual-camera source has an invalid size.";
    } else if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_SHARING_VIOLATION ||
               code == ERROR_ACCESS_DENIED || code == ERROR_DIRECTORY) {
        error = "SHA-256/open: could not open the staged virtual-camera source: " + utf8_from_wide(path);
    } else {
        error = "SHA-256/read: could not read the staged virtual-camera source.";
    }
    return false;
}

}  // namespace

bool sha256_file_hex(const std::wstring& path, std::string& hex, std::string& error) {
    std::vector<std::uint8_t> data;
    return read_staged(path, data, error) && sha256_hex(data, hex, error);
}

namespace {

class PlatformFolderSecurity : public FolderSecurity {
public:
    bool owner_trusted(HANDLE folder) override {
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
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

// A name beside path that nothing has yet: path.untrusted-<filetime>-<pid>.
std::wstring aside_name(const std::wstring& path) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t stamp = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return path + L".untrusted-" + std::to_wstring(stamp) + L"-" + std::to_wstring(GetCurrentProcessId());
}

}  // namespace

FolderSecurity& platform_folder_security() {
    static PlatformFolderSecurity security;
    return security;
}

bool secure_install_folder(const std::wstring& install_root, StructuredLog& log, FolderSecurity& security,
                           std::string& error) {
    const std::wstring velmo = parent_folder(install_root);
    std::vector<std::vector<BYTE>> sids;
    std::vector<EXPLICIT_ACCESS_W> entries;
    const auto access = install::install_folder_access();
    sids.reserve(access.size() + 1);
    for (const auto& entry : access) {
        sids.emplace_back();
        if (!well_known_sid(sid_type(entry.who), sids.back())) {
            error = directory_text(velmo, win32_error_message(GetLastError()));
            return false;
        }
        EXPLICIT_ACCESS_W e{};
        e.grfAccessPermissions = entry.rights;
        e.grfAccessMode = SET_ACCESS;
        e.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids.back().data());
        entries.push_back(e);
    }
    std::vector<BYTE> owner;
    well_known_sid(WinBuiltinAdministratorsSid, owner);
    PACL acl = nullptr;
    const DWORD made = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
    const UniqueLocalMemory<> acl_owner(acl);
    SECURITY_DESCRIPTOR descriptor{};
    if (made != ERROR_SUCCESS || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, owner.data(), FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        error = directory_text(velmo, win32_error_message(made != ERROR_SUCCESS ? made : GetLastError()));
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};

    // Made by us with the descriptor, or adopted only when it is the administrators' already.
    // What anyone else put there goes aside once; a second squatter in the same moment fails
    // this run.
    NoFollowHandle folder;
    for (int attempt = 0; attempt < 2 && !folder.handle; ++attempt) {
        const bool created = CreateDirectoryW(velmo.c_str(), &attributes) != 0;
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
        if (!MoveFileExW(velmo.c_str(), aside.c_str(), 0)) {
            error = directory_text(velmo, win32_error_message(GetLastError()));
            return false;
        }
        write_owned(log, "warning", "virtual_camera_install_folder_set_aside",
                    {{"path", utf8_from_wide(velmo)}, {"moved_to", utf8_from_wide(aside)}, {"reason", reason}});
    }
    if (!folder.handle) {
        error = directory_text(velmo, "it is a link to another place");
        return false;
    }
    DWORD code = security.set_protected(folder.handle.get(), owner.data(), acl);
    if (code != ERROR_SUCCESS) {
        error = directory_text(velmo, win32_error_message(code));
        return false;
    }
    // Everything already below is reset to our owner and to the inherited entries alone, each
    // through a handle that refuses links, so that a link inside is refused, never followed.
    std::string failure;
    walk_tree(velmo, [&](const std::wstring& path, const std::wstring&, DWORD) {
        const NoFollowHandle entry = open_no_follow(path, kSecureAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (!entry.handle) {
            failure = directory_text(path, entry.link ? "it is a link to another place"
                                                      : win32_error_message(entry.error));
            return false;
        }
        const DWORD reset = security.set_inherited(entry.handle.get(), owner.data());
        if (reset != ERROR_SUCCESS) failure = directory_text(path, win32_error_message(reset));
        return reset == ERROR_SUCCESS;
    });
    if (!failure.empty()) {
        error = failure;
        return false;
    }
    return true;
}

std::wstring read_registered_dll() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInProcServerKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, out_param(key)) !=
        ERROR_SUCCESS) {
        return {};
    }
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > 65536)
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (size > 0 &&
        RegQueryValueExW(key.get(), nullptr, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS)
        return {};
    bytes.resize(size);
    return install::registered_path_from_value(type, bytes);
}

bool probe_registration(const InstallContext& context, RegistrationProbe& probe, std::string& error) {
    probe = RegistrationProbe{};
    std::wstring executable = context.executable, root = context.install_root;
    if (executable.empty() && !resolve_executable_path(executable, error)) return false;
    if (root.empty() && !resolve_install_root(root, error)) return false;
    probe.elevated = context.elevated ? context.elevated() : is_process_elevated();
    probe.staged_dll = join(parent_folder(executable), kSourceDllName);
    probe.install_root = root;
    if (!sha256_file_hex(probe.staged_dll, probe.content_version, error)) return false;
    probe.registered_dll = read_registered_dll();
    install::classify_registration(probe);
    probe.present = is_regular_file(probe.installed_dll);
    probe.identical = probe.present && files_identical(probe.installed_dll, probe.staged_dll);
    return true;
}

void log_registration_probe(StructuredLog& log, const RegistrationProbe& probe) {
    const bool good = install::registration_good(probe);
    write_owned(
        log, good ? "info" : "warning", "virtual_camera_registration_probe",
        {{"clsid", kClsidText},
         {"staged_dll", utf8_from_wide(probe.staged_dll)},
         {"install_root", utf8_from_wide(probe.install_root)},
         {"content_version", probe.content_version},
         {"installed_dll", utf8_from_wide(probe.installed_dll)},
         {"registered_dll", probe.registered_dll.empty() ? "missing" : utf8_from_wide(probe.registered_dll)},
         {"registered", good ? "true" : "false"},
         {"elevated", probe.elevated ? "true" : "false"}});
}

bool publish_versioned_copy(RegistrationProbe& probe, StructuredLog& log,
                            const std::function<void()>& before_copy, std::string& error,
                            std::uint64_t filetime, FolderSecurity* security, const StagedRead& read) {
    if (filetime == 0) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        filetime = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }
    const std::wstring versions = install::versions_folder(probe.install_root);
    const std::wstring folder =
        join(versions, install::version_folder_name(probe.content_version, filetime, GetCurrentProcessId()));
    const std::wstring target = join(folder, kSourceDllName);
    const std::wstring temporary = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
    probe.installed_dll = target;

    // Before anything is written: the folder is ours alone, and nothing on the way leads elsewhere.
    if (!secure_install_folder(probe.install_root, log, security ? *security : platform_folder_security(), error))
        return false;
    for (const std::wstring& on_the_way : {probe.install_root, versions}) {
        if (is_reparse_point(on_the_way)) {
            error = directory_text(on_the_way, "it is a link to another place");
            return false;
        }
    }
    const int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS) {
        error = directory_text(folder, win32_error_message(static_cast<DWORD>(created)));
        return false;
    }
    if (before_copy) before_copy();

    const std::string identity_text =
        "The content-versioned virtual-camera path exists but does not match its SHA-256 identity: " +
        utf8_from_wide(target);
    std::vector<std::uint8_t> staged;
    std::string hex;
    const bool was_read = read ? read(probe.staged_dll, staged, error) : read_staged(probe.staged_dll, staged, error);
    if (!was_read || !sha256_hex(staged, hex, error)) return false;
    if (hex != probe.content_version) {
        error = "The staged virtual-camera source changed while it was being installed: " +
                utf8_from_wide(probe.staged_dll);
        return false;
    }
    delete_file_no_follow(temporary);
    DWORD code = ERROR_SUCCESS;
    if (is_regular_file(target)) {
        std::vector<std::uint8_t> existing;
        if (read_whole_file(target, true, existing, code) && existing == staged) return true;
        error = identity_text;
        return false;
    }
    if (!create_file_no_follow(temporary, staged, code)) {
        // A temporary that exists already was not made by this call: only a partial one is ours.
        if (code != ERROR_FILE_EXISTS) delete_file_no_follow(temporary);
        error = "Could not stage the content-versioned virtual-camera source in ProgramData (" +
                win32_error_message(code) + ").";
        return false;
    }
    if (!MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
        code = GetLastError();
        delete_file_no_follow(temporary);
        // Another install published the same bytes first.
        std::vector<std::uint8_t> existing;
        if (is_regular_file(target) && read_whole_file(target, true, existing, code) && existing == staged)
            return true;
        error = "Could not publish the content-versioned virtual-camera source (" + win32_error_message(code) +
                ").";
        return false;
    }
    // What gets registered is the published copy: its own bytes, read back, must carry the identity.
    std::vector<std::uint8_t> published;
    std::string published_hex;
    if (!read_whole_file(target, true, published, code) || !sha256_hex(published, published_hex, error) ||
        published_hex != probe.content_version) {
        delete_file_no_follow(target);
        error = identity_text;
        return false;
    }
    return true;
}

void retire_source_dll(const std::wstring& path, const std::wstring& keep, const std::wstring& install_root,
                       StructuredLog& log, int* reboot_deletes) {
    if (!install::should_retire(path, keep, install_root)) return;
    // Through a handle that really points at the in-root name: a link anywhere on the way (the
    // root, versions, a version folder or the file) is refused, never followed.
    const NoFollowHandle deleted = delete_file_no_follow(path);
    if (deleted.link) {
        write_owned(log, "warning", "virtual_camera_source_retire_refused",
                    {{"dll_path", utf8_from_wide(path)},
                     {"final_path", utf8_from_wide(deleted.final_path)},
                     {"reason", "the path leads through a link"}});
        return;
    }
    if (deleted.error == ERROR_SUCCESS) {
        write_owned(log, "info", "virtual_camera_source_retired",
                    {{"dll_path", utf8_from_wide(path)}, {"disposition", "deleted"}});
        return;
    }
    // Only a file is ever scheduled, and only once.
    if (deleted.directory || !install::schedule_after_failed_delete(deleted.error)) return;
    const bool pending = install::delete_already_pending(pending_file_rename_operations(), path);
    if (!pending && reboot_deletes != nullptr && *reboot_deletes <= 0) {
        write_owned(log, "warning", "virtual_camera_source_retire_deferred",
                    {{"dll_path", utf8_from_wide(path)},
                     {"reason", "this run scheduled its most deletions at reboot; the next run retires it"}});
        return;
    }
    if (pending || MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        if (!pending && reboot_deletes != nullptr) --*reboot_deletes;
        write_owned(log, "warning", "virtual_camera_source_retired",
                    {{"dll_path", utf8_from_wide(path)},
                     {"disposition", "delete_scheduled_at_reboot"},
                     {"initial_win32_error", std::to_string(deleted.error)}});
        return;
    }
    const DWORD scheduled = GetLastError();
    write_owned(log, "warning", "virtual_camera_source_retire_failed",
                {{"dll_path", utf8_from_wide(path)},
                 {"delete_win32_error", std::to_string(deleted.error)},
                 {"schedule_win32_error", std::to_string(scheduled)}});
}

void cleanup_retired_sources(const std::wstring& install_root, const std::wstring& keep,
                             const std::wstring& extra, StructuredLog& log) {
    std::vector<std::wstring> found;
    const std::wstring versions = install::versions_folder(install_root);
    const DWORD attributes = GetFileAttributesW(versions.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        write_owned(log, "warning", "virtual_camera_source_retire_refused",
                    {{"dll_path", utf8_from_wide(versions)}, {"reason", "the path leads through a link"}});
    } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        walk_tree(versions, [&](const std::wstring& path, const std::wstring& name, DWORD entry_attributes) {
            const bool file =
                (entry_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
            if (file && name == kSourceDllName) found.push_back(path);
            return true;
        });
    }
    int reboot_deletes = install::kRebootDeletesPerRun;
    for (const auto& candidate : install::retire_candidates(install_root, extra, found))
        retire_source_dll(candidate, keep, install_root, log, &reboot_deletes);
}

HRESULT call_dll_register_server(const std::wstring& path) {
    const UniqueLibrary module(LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    using RegisterServer = HRESULT(STDAPICALLTYPE*)();
    const auto entry = reinterpret_cast<RegisterServer>(
        reinterpret_cast<void*>(GetProcAddress(module.get(), "DllRegisterServer")));
    if (entry == nullptr) {
        const DWORD code = GetLastError();
        return code != 0 ? HRESULT_FROM_WIN32(code) : static_cast<HRESULT>(0x8007007F);
    }
    return entry();
}

HRESULT delete_source_clsid_key() {
    return source::unregister_server();
}

void log_registration_step(StructuredLog& log, const char* step, const char* status, HRESULT hr) {
    log.write(hr < 0 ? "error" : "info", "virtual_camera_registration_step",
              {{"step", step}, {"status", status}, {"hresult", hresult_hex(hr)}});
}

HRESULT remove_virtual_camera_before_update(StructuredLog& log) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) {
        write_owned(log, "warning", "virtual_camera_remove_before_source_update",
                    {{"stage", "CoInitializeEx"}, {"hresult", hresult_hex(com)}});
        return com;
    }
    HRESULT create = S_OK, removed = S_OK, shutdown = S_OK, mf_shutdown = S_OK;
    const HRESULT started = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (SUCCEEDED(started)) {
        Microsoft::WRL::ComPtr<IMFVirtualCamera> camera;
        create = create_velmo_virtual_camera(system_virtual_camera_functions(), camera);
        if (camera) {
            removed = camera->Remove();
            shutdown = camera->Shutdown();
            log_registration_step(log, "virtual_camera_release", "begin", S_OK);
            camera.Reset();
            log_registration_step(log, "virtual_camera_release", "complete", S_OK);
        }
        mf_shutdown = MFShutdown();
        log_registration_step(log, "media_foundation_shutdown",
                              SUCCEEDED(mf_shutdown) ? "complete" : "failed", mf_shutdown);
    }
    CoUninitialize();
    // A failed start-up or creation counts as the removal's result.
    const HRESULT result = FAILED(started) ? started : FAILED(create) ? create : removed;
    write_owned(log, result < 0 ? "warning" : "info", "virtual_camera_remove_before_source_update",
                {{"create_hresult", hresult_hex(FAILED(started) ? started : create)},
                 {"remove_hresult", hresult_hex(removed)},
                 {"shutdown_hresult", hresult_hex(shutdown)},
                 {"camera_released_before_mf_shutdown", "true"},
                 {"mf_shutdown_hresult", hresult_hex(mf_shutdown)},
                 {"result", result < 0 ? "best_effort_failed" : "removed"}});
    return result;
}

bool request_elevated_registration(StructuredLog& log, const InstallContext& context, std::string& error) {
    std::wstring executable = context.executable;
    if (executable.empty() && !resolve_executable_path(executable, error)) return false;
    write_owned(log, "info", "virtual_camera_registration_elevation_requested",
                {{"clsid", kClsidText}, {"executable", utf8_from_wide(executable)}});
    const ElevatedLaunch launch = context.launcher ? context.launcher(executable, kRegisterArgument)
                                                   : launch_elevated(executable, kRegisterArgument);
    if (launch.error == ERROR_CANCELLED) {
        error = install::kCancelledText;
        return false;
    }
    if (launch.error != 0) {
        error = "Could not start the elevated virtual-camera registration (" +
                win32_error_message(launch.error) + ").";
        return false;
    }
    if (!launch.process) {
        error = install::kNoProcessHandleText;
        return false;
    }
    // No time limit, but the receiver's closing ends the wait; the helper then finishes alone.
    const HANDLE waits[] = {launch.process.get(), context.cancel};
    const DWORD woke = WaitForMultipleObjects(context.cancel != nullptr ? 2 : 1, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) {
        error = install::kStopWaitingText;
        return false;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(launch.process.get(), &code)) code = kUnreadableExitCode;
    if (code == 0) return true;
    error = install::elevated_exit_text(code);
    return false;
}

bool ensure_source_registered(StructuredLog& log, const InstallContext& context, std::string& error) {
    RegistrationProbe probe;
    if (!probe_registration(context, probe, error)) return false;
    log_registration_probe(log, probe);
    if (install::registration_good(probe)) return true;
    if (!request_elevated_registration(log, context, error)) return false;
    if (!probe_registration(context, probe, error)) return false;
    log_registration_probe(log, probe);
    if (install::registration_good(probe)) return true;
    error = install::kStillNotRegisteredText;
    return false;
}

bool install_and_register_source(StructuredLog& log, const InstallContext& context, std::string& error) {
    RegistrationProbe first;
    if (!probe_registration(context, first, error)) return false;
    log_registration_probe(log, first);
    if (!first.elevated) {
        error = install::kRegistrationNeedsAdminText;
        return false;
    }
    log_registration_step(log, "install_begin", "running", S_OK);
    if (!is_regular_file(first.staged_dll)) {
        error = "The staged media-source DLL is missing: " + utf8_from_wide(first.staged_dll);
        return false;
    }
    RegistrationProbe target = first;
    const auto before_copy = [&] {
        remove_virtual_camera_before_update(log);
        write_owned(log, "info", "virtual_camera_source_shadow_target",
                    {{"content_version", target.content_version},
                     {"dll_path", utf8_from_wide(target.installed_dll)},
                     {"immutable", "true"}});
    };
    if (!publish_versioned_copy(target, log, before_copy, error, 0, context.security)) return false;
    log_registration_step(log, "shadow_copy_publish", "complete", S_OK);

    const HRESULT unregistered = delete_source_clsid_key();
    if (FAILED(unregistered)) {
        error = "Could not unregister the previous virtual-camera source CLSID (" +
                hresult_hex(unregistered) + ").";
        return false;
    }
    log_registration_step(log, "previous_clsid_unregister", "complete", unregistered);
    const HRESULT registered = call_dll_register_server(target.installed_dll);
    if (FAILED(registered)) {
        // The old registration is written back as data: running the old DLL's own code
        // elevated, from wherever it lies, is what an attacker would want.
        const HRESULT rollback =
            first.registered_dll.empty() ? S_FALSE : source::register_server_at(first.registered_dll);
        error = "DllRegisterServer failed (" + hresult_hex(registered) +
                "). Previous registration rollback: " + hresult_hex(rollback) + ".";
        return false;
    }
    log_registration_step(log, "new_clsid_register", "complete", registered);

    RegistrationProbe after;
    if (!probe_registration(context, after, error)) return false;
    log_registration_probe(log, after);
    if (!install::registration_good(after)) {
        error = install::kNotResolvedAfterRegisterText;
        return false;
    }
    cleanup_retired_sources(first.install_root, after.installed_dll, first.registered_dll, log);
    log_registration_step(log, "retired_source_cleanup", "complete", S_OK);
    write_owned(log, "info", "virtual_camera_source_registered",
                {{"clsid", kClsidText},
                 {"dll_path", utf8_from_wide(after.installed_dll)},
                 {"registry_hive", "HKLM"},
                 {"registry_view", "64-bit"},
                 {"threading_model", "Both"},
                 {"install_strategy", "sha256_shadow_copy"},
                 {"content_version", after.content_version},
                 {"elevated", "true"}});
    return true;
}

bool uninstall_source(StructuredLog& log, const InstallContext& context, std::string& error) {
    if (!(context.elevated ? context.elevated() : is_process_elevated())) {
        error = install::kRemovalNeedsAdminText;
        return false;
    }
    std::wstring root = context.install_root;
    if (root.empty() && !resolve_install_root(root, error)) return false;
    const std::wstring registered = read_registered_dll();
    const HRESULT removed = remove_virtual_camera_before_update(log);
    const HRESULT deleted = delete_source_clsid_key();
    if (FAILED(deleted)) {
        error = "Could not unregister the virtual-camera source CLSID (" + hresult_hex(deleted) + ").";
        return false;
    }
    cleanup_retired_sources(root, L"", registered, log);
    // Success either way; the text tells the one-shot mode that nothing of ours was there.
    if (registered.empty()) error = install::kNothingRegisteredText;
    write_owned(log, removed < 0 ? "warning" : "info", "virtual_camera_source_unregistered",
                {{"clsid", kClsidText},
                 {"remove_hresult", hresult_hex(removed)},
                 {"registered_dll", registered.empty() ? "missing" : utf8_from_wide(registered)},
                 {"locked_files", "scheduled_for_delete_at_reboot_when_needed"}});
    return true;
}

namespace {

struct OneShotNames {
    install::OneShotMode mode;
    const char* entry;
    const char* exit;
    const char* exception;
    const char* failure_event;
    const char* success_text;
    int failure_code;
};

int run_one_shot(StructuredLog& log, const InstallContext& context, std::string& text,
                 const InstallRoutine& routine, const OneShotNames& names) {
    log_registration_step(log, names.entry, "running", S_OK);
    try {
        std::string error;
        if (routine(log, context, error)) {
            log_registration_step(log, names.exit, "success", S_OK);
            // A removal with nothing to remove says so, and its own exit code.
            if (names.mode == install::OneShotMode::removal && error == install::kNothingRegisteredText) {
                text = error;
                return install::kExitNothingRegistered;
            }
            text = names.success_text;
            return 0;
        }
        write_owned(
            log, "error", names.failure_event,
            {{"clsid", kClsidText},
             {"elevated", (context.elevated ? context.elevated() : is_process_elevated()) ? "true" : "false"},
             {"error", error}});
        text = error;
        return names.failure_code;
    } catch (const std::exception& e) {
        text = install::exception_text(names.mode, e.what());
        log_registration_step(log, names.exception, "exception", static_cast<HRESULT>(0x80004005));
        return install::exception_exit_code(names.mode, true);
    } catch (...) {
        text = install::exception_text(names.mode, nullptr);
        log_registration_step(log, names.exception, "exception", static_cast<HRESULT>(0x80004005));
        return install::exception_exit_code(names.mode, false);
    }
}

}  // namespace

int run_elevated_registration(StructuredLog& log, const InstallContext& context, std::string& text,
                              const InstallRoutine& routine) {
    return run_one_shot(log, context, text, routine,
                        {install::OneShotMode::registration, "elevated_helper_entry", "elevated_helper_exit",
                         "elevated_helper_exception", "virtual_camera_source_registration_failed",
                         install::kRegisteredText, install::kExitRegistrationFailed});
}

int run_elevated_removal(StructuredLog& log, const InstallContext& context, std::string& text,
                         const InstallRoutine& routine) {
    return run_one_shot(
        log, context, text, routine,
        {install::OneShotMode::removal, "elevated_uninstall_helper_entry", "elevated_uninstall_helper_exit",
         "elevated_uninstall_helper_exception", "virtual_camera_source_unregistration_failed",
         install::kRemovedText, install::kExitRemovalFailed});
}

}  // namespace velmo::windows
