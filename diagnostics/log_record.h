// Building one JSON-lines log record; platform-neutral so the format is tested natively.
#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace velmo {

// One key/value pair of a record; both are UTF-8 and written as JSON strings. The views must
// stay valid until the write call returns.
struct LogField {
    std::string_view key;
    std::string_view value;
};

// A flag as every record writes it.
inline const char* bool_text(bool value) {
    return value ? "true" : "false";
}

// JSON string escaping over bytes: control characters, quote and backslash are escaped;
// bytes from 0x7F up pass through unchanged (so UTF-8 stays as it is).
std::string json_escape(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// The whole line: {"time":...,"level":...,"event":...,<fields in order>} followed by CR LF.
std::string build_log_record(std::chrono::system_clock::time_point time, std::string_view level,
                             std::string_view event, std::span<const LogField> fields);

}  // namespace velmo
