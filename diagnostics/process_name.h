// The file name of a process's program, for records that say who is at the other end.
#pragma once

#include <windows.h>

#include <string>

namespace velmo::windows {

// "" when it cannot be read: the process has ended, or it belongs to another user.
std::string process_program_name(DWORD pid);

}  // namespace velmo::windows
