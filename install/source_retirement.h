// Retiring copies of the media source that the registration no longer names: deleted through a
// handle that refuses links, or, while Frame Server still has one loaded, deleted at the next
// reboot, a few per run.
#pragma once

#include <string>
#include <vector>

#include "diagnostics/structured_log.h"

namespace velmo::windows {

// A copy that cannot be deleted now (Frame Server has it loaded) is scheduled for deletion at
// reboot only when it is in recorded (what registrations published, and the one the CLSID named);
// reboot_deletes: how many more this run may schedule (null: no limit). Any other is left, and
// logged, for a later run.
void retire_source_dll(const std::wstring& path, const std::wstring& keep, const std::wstring& install_root,
                       StructuredLog& log, const std::vector<std::wstring>& recorded, int* reboot_deletes = nullptr);
// Every copy but keep: the old layout's, extra (the registration before), and those one level
// below versions. Nothing deeper is looked at.
void cleanup_retired_sources(const std::wstring& install_root, const std::wstring& keep, const std::wstring& extra,
                             const std::vector<std::wstring>& recorded, StructuredLog& log);

}  // namespace velmo::windows
