#include "install/no_follow.h"

#include <winternl.h>

#include <algorithm>
#include <new>

#include "install/install_files.h"
#include "install/install_rules.h"

namespace velmo::windows {

namespace {

// Empty when the path cannot be read. The call returns the length without the terminator when the
// buffer was large enough, and the size needed with it when not: for a path of 300 characters the
// first pass gets 301, grows the buffer to 302, and the second gets 300 and trims to that. It
// loops because the path may have grown between two calls.
std::wstring final_path_of(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length + 1);
    }
}

// The object's attributes through its handle; false when they cannot be read.
bool attributes_of(HANDLE handle, DWORD& attributes, DWORD& error) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        error = GetLastError();
        return false;
    }
    attributes = tag.FileAttributes;
    return true;
}

// name opened (created when missing) relative to parent, never through a reparse point.
UniqueHandle open_relative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG share,
                           ULONG options, DWORD& error) {
    // The string is counted in bytes and borrowed, not copied: a name of 4 characters gives a
    // Length of 8, and name must live until the call returns.
    UNICODE_STRING text{};
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes{};
    // With parent as the root directory the name is looked up from that open handle, so what
    // happens to the path text above it no longer matters.
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    constexpr ULONG kOpenIf = 3;             // FILE_OPEN_IF
    constexpr ULONG kOpenReparse = 0x200000;  // FILE_OPEN_REPARSE_POINT
    // SYNCHRONIZE is required by the synchronous I/O option, and FILE_READ_ATTRIBUTES lets the
    // caller query the handle for its link test. FILE_OPEN_IF opens what exists and creates what
    // does not.
    const NTSTATUS result =
        NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status, nullptr,
                     FILE_ATTRIBUTE_NORMAL, share, kOpenIf,
                     options | kOpenReparse | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // An NTSTATUS is negative for warnings and errors; it is turned into a Win32 code so that
    // callers see one kind of error.
    if (result < 0) {
        error = RtlNtStatusToDosError(result);
        return {};
    }
    return UniqueHandle(handle);
}

}  // namespace

NoFollowHandle open_no_follow(const std::wstring& path, DWORD access, DWORD share, DWORD creation,
                              DWORD attributes) {
    NoFollowHandle opened;
    UniqueHandle handle(CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, creation,
                                    attributes | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                    nullptr));
    if (!handle) {
        opened.error = GetLastError();
        return opened;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        opened.error = GetLastError();
        return opened;
    }
    opened.directory = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    opened.final_path = final_path_of(handle.get());
    if (!install::no_follow_handle_usable(tag.FileAttributes, path, opened.final_path)) {
        opened.error = ERROR_ACCESS_DENIED;
        opened.link = true;
        return opened;
    }
    opened.handle = std::move(handle);
    return opened;
}

NoFollowHandle delete_file_no_follow(const std::wstring& path) {
    NoFollowHandle opened = open_no_follow(path, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (!opened.handle) return opened;
    if (opened.directory) {
        opened.error = ERROR_DIRECTORY;
        return opened;
    }
    // This marks the file; it disappears when the last handle to it closes. The returned struct
    // owns such a handle, so the name stays taken until the caller lets go of it.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(opened.handle.get(), FileDispositionInfo, &disposition, sizeof disposition))
        opened.error = GetLastError();
    return opened;
}

bool read_whole_file(const std::wstring& path, bool refuse_links, std::vector<std::uint8_t>& bytes,
                     DWORD& error) {
    NoFollowHandle opened;
    if (refuse_links) {
        opened = open_no_follow(path, GENERIC_READ, FILE_SHARE_READ);
    } else {
        // Without backup semantics a folder cannot be opened here, so opened.directory may stay
        // false on this branch.
        opened.handle.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!opened.handle) opened.error = GetLastError();
    }
    error = opened.error;
    if (!opened.handle) return false;
    if (opened.directory) {
        error = ERROR_DIRECTORY;
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(opened.handle.get(), &size)) {
        error = GetLastError();
        return false;
    }
    // The cap keeps the byte count within a DWORD, which sha256_hex in the installer relies on
    // when it passes the size on.
    if (size.QuadPart < 0 || size.QuadPart > 0xFFFFFFFFLL) {
        error = ERROR_FILE_TOO_LARGE;
        return false;
    }
    // Running out of memory is a failed read, never a crash in the elevated helper.
    try {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    // ReadFile takes a DWORD count, so large files go in steps of 1 GiB: 2.5 GiB takes reads of 1,
    // 1 and 0.5. An empty file skips the loop and succeeds. After a failure bytes is already
    // resized and perhaps partly filled, so it counts only when true is returned.
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t left = bytes.size() - done;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD read = 0;
        if (!ReadFile(opened.handle.get(), bytes.data() + done, chunk, &read, nullptr) || read == 0) {
            error = read == 0 ? ERROR_HANDLE_EOF : GetLastError();
            return false;
        }
        done += read;
    }
    return true;
}

bool create_file_no_follow(const std::wstring& path, const std::vector<std::uint8_t>& bytes, DWORD& error) {
    // Share mode 0 keeps others from opening the file while it is written. CREATE_NEW reports
    // ERROR_FILE_EXISTS for a name already in use, and publish_versioned_copy tells by that code
    // whether the leftover is its own to delete.
    const NoFollowHandle created = open_no_follow(path, GENERIC_WRITE, 0, CREATE_NEW);
    error = created.error;
    if (!created.handle) return false;
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t left = bytes.size() - done;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD wrote = 0;
        if (!WriteFile(created.handle.get(), bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
            error = GetLastError();
            return false;
        }
        done += wrote;
    }
    // The data is flushed before the caller renames the file to its final name. A failure here or
    // in the loop leaves the partial file behind for the caller to remove.
    if (!FlushFileBuffers(created.handle.get())) {
        error = GetLastError();
        return false;
    }
    return true;
}

UniqueHandle open_for_append_beneath(const std::wstring& root, const std::vector<std::wstring>& levels,
                                     const std::wstring& file_name, DWORD& error) {
    error = ERROR_SUCCESS;
    NoFollowHandle top = open_no_follow(root, FILE_TRAVERSE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!top.handle) {
        error = top.error;
        return {};
    }
    if (!top.directory) {
        error = ERROR_DIRECTORY;
        return {};
    }
    std::vector<UniqueHandle> held;  // every folder on the way, until the file is open
    held.push_back(std::move(top.handle));
    std::wstring expected = root;
    const auto refuse_link = [&](HANDLE handle, const std::wstring& where) {
        DWORD attributes = 0;
        if (!attributes_of(handle, attributes, error)) return true;
        if (!install::no_follow_handle_usable(attributes, where, final_path_of(handle))) {
            error = ERROR_ACCESS_DENIED;
            return true;
        }
        return false;
    };
    for (const std::wstring& level : levels) {
        expected += L"\\" + level;
        UniqueHandle folder = open_relative(held.back().get(), level, FILE_TRAVERSE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_DIRECTORY_FILE, error);
        if (!folder || refuse_link(folder.get(), expected)) return {};
        held.push_back(std::move(folder));
    }
    expected += L"\\" + file_name;
    UniqueHandle file = open_relative(held.back().get(), file_name, FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_NON_DIRECTORY_FILE, error);
    if (!file || refuse_link(file.get(), expected)) return {};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) {
        error = GetLastError();
        return {};
    }
    if (information.nNumberOfLinks != 1) {
        error = ERROR_ACCESS_DENIED;
        return {};
    }
    return file;
}

UniqueHandle open_elevated_log(const LogLocation& location, DWORD& error) {
    std::vector<std::wstring> levels;
    const std::filesystem::path relative = location.file.lexically_relative(location.base);
    for (const auto& part : relative.parent_path()) levels.push_back(part.wstring());
    // Only plain names beneath the known folder: "..", "." or a root would leave it.
    const auto plain = [](const std::wstring& name) {
        return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/:") == std::wstring::npos;
    };
    if (levels.empty() || !std::all_of(levels.begin(), levels.end(), plain) ||
        !plain(relative.filename().wstring())) {
        error = ERROR_BAD_PATHNAME;
        return {};
    }
    return open_for_append_beneath(location.base.wstring(), levels, location.file.filename().wstring(), error);
}

std::vector<std::wstring> pending_file_rename_operations() {
    // Empty strings matter here (a delete's destination): the list keeps them.
    std::vector<std::wstring> out = read_machine_multi_string(
        L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", L"PendingFileRenameOperations");
    // The value ends with two terminators: the last empty string is the list's end, not a pair's.
    if (!out.empty() && out.back().empty() && out.size() % 2 == 1) out.pop_back();
    return out;
}

}  // namespace velmo::windows
