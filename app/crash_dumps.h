// Crash evidence for a field crash: an unhandled exception in velmo_preview.exe leaves a
// minidump in %LOCALAPPDATA%\Velmo\crashes\ (the newest few are kept), one "crash_dump_written"
// record in the log, and the exit code kExitCrash. The names and the pruning are portable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::app {

inline constexpr int kExitCrash = 11;
inline constexpr std::size_t kCrashDumpsKept = 5;

// velmo-YYYYMMDD-HHMMSS-<pid>.dmp: names sort by time.
std::string crash_dump_name(int year, int month, int day, int hour, int minute, int second, std::uint32_t pid);

// Of the file names in the crashes folder, the dumps of ours to delete so that kept remain
// (with the one about to be written counted among them): the oldest first.
std::vector<std::string> crash_dumps_to_prune(std::vector<std::string> names, std::size_t kept = kCrashDumpsKept);

}  // namespace velmo::app
