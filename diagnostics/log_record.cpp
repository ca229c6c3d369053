/*
 * Formats one log record as a single line of JSON with a UTC timestamp. build_log_record()
 * reserves space, writes time, level and event, then appends the fields in the order given,
 * passing all caller text through append_escaped() so that quotes and line breaks can't split a
 * record. The date comes from integer arithmetic alone, with divisions that round down so times
 * before 1970 work too.
 */
#include "diagnostics/log_record.h"

#include <cstdint>
#include <cstdio>

namespace velmo {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and
        // be escaped by mistake.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            case 0x22:
                out += "\\\"";
                break;
            case 0x5C:
                out += "\\\\";
                break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
}

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days); avoids
// gmtime, which is neither thread-safe nor named alike on both platforms.
CivilDate civil_from_days(std::int64_t days) {
    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year.
    // Day 0 of the Unix epoch becomes 719468: era 4, day 135080 of the era, year 369 and day 306
    // of that year.
    days += 719468;
    // An era is 400 years or 146097 days; the adjustment for negative days makes the division
    // round down, keeping doe within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 306 gives mp 10, which becomes January, and day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the year that began in March, so they need one more:
    // 369 + 1600 + 1 is 1970.
    return CivilDate{static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// C++ division rounds towards zero. For -1 ms this gives second -1 and leaves 999 ms, so the time
// prints as 23:59:59.999 of the day before, with no negative parts. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    append_escaped(out, text);
    return out;
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    // Seconds and milliseconds from the same reading.
    const std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::int64_t seconds = floor_div(ms, 1000);
    const std::int64_t millis = ms - seconds * 1000;
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t second_of_day = seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                  static_cast<long long>(date.year), date.month, date.day,
                  static_cast<unsigned>(second_of_day / 3600), static_cast<unsigned>(second_of_day / 60 % 60),
                  static_cast<unsigned>(second_of_day % 60), static_cast<unsigned>(millis));
    return text;
}

std::string build_log_record(std::chrono::system_clock::time_point time, std::string_view level,
                             std::string_view event, std::span<const LogField> fields) {
    std::string line;
    // The fixed text and timestamp take 59 bytes and each field's punctuation 6, so this estimate
    // usually avoids reallocation; escapes can exceed it, and the string then grows.
    std::size_t size = 64 + level.size() + event.size();
    for (const LogField& field : fields) size += field.key.size() + field.value.size() + 8;
    line.reserve(size);
    line += "{\"time\":\"";
    line += utc_timestamp(time);
    line += "\",\"level\":\"";
    append_escaped(line, level);
    line += "\",\"event\":\"";
    append_escaped(line, event);
    line += '"';
    // The comma leads each field because three members always precede it, so an empty list still
    // gives valid JSON. Values are quoted whatever they hold, numbers and flags included.
    for (const LogField& field : fields) {
        line += ",\"";
        append_escaped(line, field.key);
        line += "\":\"";
        append_escaped(line, field.value);
        line += '"';
    }
    line += "}\r\n";
    return line;
}

}  // namespace velmo
