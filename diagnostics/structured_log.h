// The process's JSON-lines log: one record per line, appended to
// %LOCALAPPDATA%\Velmo\logs\velmo-preview.jsonl and mirrored to the debugger output.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/log_record.h"
#include "diagnostics/log_rotation.h"
#include "diagnostics/repeat_limiter.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows {

// Records that a thread writes while a scope of these is open pass a repeat limiter per event:
// the first and every thirtieth of an event with the same level and fields. For work retried
// while it keeps failing the same way (a decoder configuration, once a second).
class RepeatedRecords {
public:
    bool should_log(std::string_view level, std::string_view event, std::span<const LogField> fields);
    void clear() { limiters_.clear(); }

private:
    std::map<std::string, RepeatLimiter, std::less<>> limiters_;
};

class RepeatedRecordsScope {
public:
    explicit RepeatedRecordsScope(RepeatedRecords& records);
    RepeatedRecordsScope(const RepeatedRecordsScope&) = delete;
    RepeatedRecordsScope& operator=(const RepeatedRecordsScope&) = delete;
    ~RepeatedRecordsScope();

private:
    RepeatedRecords* previous_;
};

// A log over kLogRotateBytes (diagnostics/log_rotation.h), at start-up or once a record has
// taken it there, is set aside as velmo-preview.1.jsonl (the older ones move up to .3), so that
// neither a noisy failure over the weeks nor a flood within one run can fill the disk. A log
// that another program holds so that it can be neither set aside nor opened is left alone: the
// run goes on in velmo-preview.pid<pid>.jsonl, as bounded, whose first record says why.

class StructuredLog {
public:
    // Opens (or creates) the log file in the user's local application data, falling back to
    // the temporary directory. Never fails: without a usable file, records reach only the
    // debugger output.
    StructuredLog();
    // Appends to the given file instead (tests, tools); rotated as above.
    explicit StructuredLog(std::optional<std::filesystem::path> file_path);
    // Appends to a file opened by the caller (the elevated modes open it without following a
    // link); null: the debugger output only. Never rotated.
    StructuredLog(std::filesystem::path path, UniqueHandle file);

    StructuredLog(const StructuredLog&) = delete;
    StructuredLog& operator=(const StructuredLog&) = delete;

    // Any thread; never fails and never blocks on anything but the file write. The mutex is a
    // leaf lock, so callers may log while holding their own locks.
    void write(std::string_view level, std::string_view event, std::span<const LogField> fields);
    void write(std::string_view level, std::string_view event, std::initializer_list<LogField> fields = {}) {
        write(level, event, std::span<const LogField>(fields.begin(), fields.size()));
    }

    // Empty when no location could be resolved.
    const std::filesystem::path& path() const { return path_; }
    bool has_file() const { return static_cast<bool>(file_); }
    // Whether records still wait for the append mutex: false once a wait for it timed out (a
    // writer hung, or the name was squatted), after which records are written unguarded rather
    // than each paying the wait again.
    bool append_mutex_trusted() const { return append_mutex_ && !append_mutex_distrusted_; }

private:
    // Opens path_ for appending (file_ null when that fails).
    void open_locked();
    // After a record: sets the file aside when it has grown over the limit and opens a new one;
    // when another program's handle blocks that, falls back.
    void rotate_if_large_locked();
    // Goes on in this run's own file beside the log (fallback_log_name), whose first record
    // says why; earlier runs' fallback files that nobody holds are removed.
    void fall_back_locked(const std::string& reason);
    // A record of the log's own, straight to the file (open) and the debugger, while opening:
    // no repeat limiter, no append mutex, no rotation.
    void write_unguarded_locked(std::string_view level, std::string_view event, std::span<const LogField> fields);

    std::filesystem::path path_;
    std::mutex mutex_;
    UniqueHandle file_;  // written under mutex_; null when opening failed
    bool rotates_ = false;        // opened by path (the elevated modes' handle never rotates)
    bool fallback_ = false;       // writing this run's own file: bounded, never rotated
    // Named per file and shared with other processes that append to it (lock order: mutex_,
    // then this). Null when it could not be created; records are then written unguarded.
    UniqueHandle append_mutex_;
    bool append_mutex_distrusted_ = false;  // guarded by mutex_
};

// Writes a record whose fields are owned strings (built by a function that returns them).
void write_owned(StructuredLog& log, std::string_view level, std::string_view event,
                 const std::vector<std::pair<std::string, std::string>>& owned);

// The log file location: local application data (created if missing), else the temporary
// directory, then Velmo\logs\velmo-preview.jsonl. Nothing when neither folder is known.
struct LogLocation {
    std::filesystem::path base;  // the known folder
    std::filesystem::path file;  // base\Velmo\logs\velmo-preview.jsonl
};
std::optional<LogLocation> default_log_location();
std::optional<std::filesystem::path> default_log_path();

// The process user's SID as SDDL text, or "" when it cannot be read.
std::wstring current_user_sid();

// The append mutex's name for a log file: one per file (case-insensitive path), in the
// session's namespace.
std::wstring append_mutex_name(const std::filesystem::path& path);

}  // namespace velmo::windows
