// Elevated file work that never follows a link. Each object is opened without following a final
// reparse point and is used only when the handle really points at the path asked for: its final
// path names the same file, so no level on the way was a link, and it is no reparse point itself.
// What is deleted, copied or re-secured is then acted on through that handle.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows {

struct NoFollowHandle {
    UniqueHandle handle;         // set only when the object was opened and is where it was asked
    DWORD error = ERROR_SUCCESS;  // the failed call's error; ERROR_ACCESS_DENIED for a link
    bool link = false;            // it opened, but through or as a link: refused
    bool directory = false;
    std::wstring final_path;      // where the handle points (for the record), when it was read
};

// CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT (and FILE_FLAG_BACKUP_SEMANTICS, for folders),
// then the checks above.
NoFollowHandle open_no_follow(const std::wstring& path, DWORD access, DWORD share,
                              DWORD creation = OPEN_EXISTING, DWORD attributes = FILE_ATTRIBUTE_NORMAL);

// Deletes the file through a no-follow handle. A folder is never deleted (ERROR_DIRECTORY).
NoFollowHandle delete_file_no_follow(const std::wstring& path);

// Reads the whole file with writers and deleters shut out while it is read. With refuse_links it
// is opened no-follow as above; without, a link is followed (what was read is what counts).
bool read_whole_file(const std::wstring& path, bool refuse_links, std::vector<std::uint8_t>& bytes,
                     DWORD& error);

// Creates path (it must not exist), no-follow, and writes and flushes all of bytes; false with
// the failed call's error.
bool create_file_no_follow(const std::wstring& path, const std::vector<std::uint8_t>& bytes, DWORD& error);

// Opens root (it must be where it is asked, no link at any level), then each of levels below it
// as a folder, created when missing, and last file_name for appending, created when missing.
// Every level is opened relative to the handle of the one above it and without following a
// reparse point, and each folder is held without delete sharing until the file is open, so none
// can be swapped for a link on the way. A file with a second hard link is refused too. Null
// with the failed call's error (ERROR_ACCESS_DENIED for a link).
UniqueHandle open_for_append_beneath(const std::wstring& root, const std::vector<std::wstring>& levels,
                                     const std::wstring& file_name, DWORD& error);

// The log for the elevated modes: they write under the user's own profile, which the user
// controls, so the file is opened as above beneath the known folder, or not at all.
UniqueHandle open_elevated_log(const LogLocation& location, DWORD& error);

// PendingFileRenameOperations' strings (empty when there are none).
std::vector<std::wstring> pending_file_rename_operations();

}  // namespace velmo::windows
