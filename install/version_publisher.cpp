#include "install/version_publisher.h"

#include <wincrypt.h>

#include "diagnostics/error_text.h"
#include "install/install_files.h"
#include "install/no_follow.h"

namespace velmo::windows {

using install::join;
using install::kSourceDllName;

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


bool publish_versioned_copy(RegistrationProbe& probe, StructuredLog& log, const std::function<void()>& before_copy,
                            PublishedCopy& held, std::string& error, const PublishOptions& options) {
    held = PublishedCopy{};
    std::uint64_t filetime = options.filetime, random_part = options.random_part;
    if (filetime == 0) {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        filetime = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }
    if (random_part == 0 && !random_u64(random_part)) {
        error = directory_text(install::versions_folder(probe.install_root), "no random folder name");
        return false;
    }
    FolderSecurity& security = options.security ? *options.security : platform_folder_security();
    // Before anything is written: the folder is ours alone (or one of our own made beside it,
    // which moves the root), and nothing on the way leads elsewhere.
    if (!secure_install_folder(probe.install_root, log, security, error)) return false;
    const std::wstring versions = install::versions_folder(probe.install_root);
    const std::wstring folder = join(
        versions, install::version_folder_name(probe.content_version, filetime, GetCurrentProcessId(), random_part));
    const std::wstring target = join(folder, kSourceDllName);
    probe.installed_dll = target;
    for (const std::wstring& level : {probe.install_root, versions}) {
        if (!CreateDirectoryW(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = directory_text(level, win32_error_message(GetLastError()));
            return false;
        }
        if (is_reparse_point(level)) {
            error = directory_text(level, "it is a link to another place");
            return false;
        }
    }
    // Its own folder, made now with the protected descriptor: nobody can have held a handle
    // to it before, and one that is there already (planted, or a name reused) is never adopted.
    ProtectedDescriptor descriptor;
    std::string cause;
    if (!descriptor.build(cause)) {
        error = directory_text(folder, cause);
        return false;
    }
    if (!CreateDirectoryW(folder.c_str(), descriptor.attributes())) {
        const DWORD code = GetLastError();
        error = directory_text(folder, code == ERROR_ALREADY_EXISTS ? "it exists already" : win32_error_message(code));
        return false;
    }
    {
        const NoFollowHandle made = open_no_follow(folder, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (!made.handle || !made.directory) {
            error = directory_text(folder, made.link ? "it is a link to another place" : "it is not the folder made");
            return false;
        }
    }
    if (before_copy) before_copy();

    std::vector<std::uint8_t> staged;
    std::string hex;
    const bool was_read =
        options.read ? options.read(probe.staged_dll, staged, error) : read_staged(probe.staged_dll, staged, error);
    if (!was_read || !sha256_hex(staged, hex, error)) return false;
    if (hex != probe.content_version) {
        error = "The staged virtual-camera source changed while it was being installed: " +
                utf8_from_wide(probe.staged_dll);
        return false;
    }
    DWORD code = ERROR_SUCCESS;
    if (!create_file_no_follow(target, staged, code)) {
        // The folder is new: whatever is there now is a partial copy of ours.
        if (code != ERROR_FILE_EXISTS) delete_file_no_follow(target);
        error = "Could not stage the content-versioned virtual-camera source in ProgramData (" +
                win32_error_message(code) + ").";
        return false;
    }
    // Held from here until the registration is done; what gets registered is these bytes, read
    // back through the held handle's name.
    NoFollowHandle file = open_no_follow(target, GENERIC_READ, FILE_SHARE_READ);
    NoFollowHandle kept_folder = open_no_follow(folder, READ_CONTROL, FILE_SHARE_READ);
    std::vector<std::uint8_t> published;
    std::string published_hex;
    if (!file.handle || !kept_folder.handle || !read_whole_file(target, true, published, code) ||
        !sha256_hex(published, published_hex, error) || published_hex != probe.content_version) {
        file.handle.reset();
        delete_file_no_follow(target);
        error = "The content-versioned virtual-camera path exists but does not match its SHA-256 identity: " +
                utf8_from_wide(target);
        return false;
    }
    held.folder = std::move(kept_folder.handle);
    held.file = std::move(file.handle);
    return true;
}

}  // namespace velmo::windows
