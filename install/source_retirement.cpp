#include "install/source_retirement.h"

#include <windows.h>

#include <vector>

#include "diagnostics/error_text.h"
#include "install/install_files.h"
#include "install/install_rules.h"
#include "install/no_follow.h"

namespace velmo::windows {

using install::kSourceDllName;

void retire_source_dll(const std::wstring& path, const std::wstring& keep, const std::wstring& install_root,
                       StructuredLog& log, const std::vector<std::wstring>& recorded, int* reboot_deletes) {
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
    // Anyone could have put a copy here while the tree was not yet ours: the reboot's list only
    // ever gets what a registration published.
    if (!pending && !install::is_recorded(recorded, path)) {
        write_owned(log, "warning", "virtual_camera_source_retire_deferred",
                    {{"dll_path", utf8_from_wide(path)},
                     {"reason", "no registration recorded this copy; it is deleted once nothing holds it"}});
        return;
    }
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

void cleanup_retired_sources(const std::wstring& install_root, const std::wstring& keep, const std::wstring& extra,
                             const std::vector<std::wstring>& recorded, StructuredLog& log) {
    std::vector<std::wstring> found;
    const std::wstring versions = install::versions_folder(install_root);
    const DWORD attributes = GetFileAttributesW(versions.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        write_owned(log, "warning", "virtual_camera_source_retire_refused",
                    {{"dll_path", utf8_from_wide(versions)}, {"reason", "the path leads through a link"}});
    } else if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        // versions\<folder>\VelmoVirtualCameraSource.dll and nothing deeper.
        walk_tree(versions, [&](const std::wstring& path, const std::wstring& name, DWORD entry_attributes) {
            if (parent_folder(path) == install::normalize_path(versions)) return Walk::descend;
            const bool file =
                (entry_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
            if (file && name == kSourceDllName) found.push_back(path);
            return Walk::skip;
        });
    }
    std::vector<std::wstring> schedulable = recorded;
    if (!extra.empty()) schedulable.push_back(extra);
    int reboot_deletes = install::kRebootDeletesPerRun;
    for (const auto& candidate : install::retire_candidates(install_root, extra, found))
        retire_source_dll(candidate, keep, install_root, log, schedulable, &reboot_deletes);
}


}  // namespace velmo::windows
