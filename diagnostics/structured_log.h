// The process's JSON-lines log: one record per line, appended to
// %LOCALAPPDATA%\Velmo\logs\velmo-preview.jsonl and mirrored to the debugger output.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/log_record.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows {

class StructuredLog {
public:
    // Opens (or creates) the log file in the user's local application data, falling back to
    // the temporary directory. Never fails: without a usable file, records reach only the
    // debugger output.
    StructuredLog();
    // Appends to the given file instead (tests, tools).
    explicit StructuredLog(std::optional<std::filesystem::path> file_path);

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

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    UniqueHandle file_;  // written under mutex_; null when opening failed
    // Named per file and shared with other processes that append to it (lock order: mutex_,
    // then this). Null when it could not be created; records are then written unguarded.
    UniqueHandle append_mutex_;
};

// The log file location: local application data (created if missing), else the temporary
// directory, then Velmo\logs\velmo-preview.jsonl. Nothing when neither folder is known.
// Writes a record whose fields are owned strings (built by a function that returns them).
void write_owned(StructuredLog& log, std::string_view level, std::string_view event,
                 const std::vector<std::pair<std::string, std::string>>& owned);

std::optional<std::filesystem::path> default_log_path();

}  // namespace velmo::windows
