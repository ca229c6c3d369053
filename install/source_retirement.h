// Retiring copies of the media source that the registration no longer names: deleted through a
// handle that refuses links, or, while Frame Server still has one loaded, deleted at the next
// reboot, a few per run.
#pragma once

#include <string>

#include "diagnostics/structured_log.h"

namespace velmo::windows {

// reboot_deletes: how many more copies in use this run may schedule for the reboot (null: no limit);
// a copy beyond it is left, and logged, for the next run.
void retire_source_dll(const std::wstring& path, const std::wstring& keep, const std::wstring& install_root,
                       StructuredLog& log, int* reboot_deletes = nullptr);
// Every copy but keep: the old layout's, extra (the registration before), and those one level
// below versions. Nothing deeper is looked at.
void cleanup_retired_sources(const std::wstring& install_root, const std::wstring& keep,
                             const std::wstring& extra, StructuredLog& log);

}  // namespace velmo::windows
