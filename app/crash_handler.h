// The receiver's unhandled-exception filter (see app/crash_dumps.h for what it leaves behind).
#pragma once

namespace velmo::windows {

// Installs the filter for the whole process; call once, early in the normal mode.
void install_crash_handler();

}  // namespace velmo::windows
