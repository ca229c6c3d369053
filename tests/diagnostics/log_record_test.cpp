#include "diagnostics/log_record.h"
#include "diagnostics/log_rotation.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point at_ms(long long ms) {
    return system_clock::time_point(milliseconds(ms));
}

TEST(LogRecord, FieldsInOrderAsStrings) {
    const LogField fields[] = {{"local_port", "57321"}, {"device_port", "57321"}, {"device", "automatic"}};
    // 2024-05-01T12:34:56.789Z
    EXPECT_EQ(build_log_record(at_ms(1714566896789), "info", "iproxy_started", fields),
              "{\"time\":\"2024-05-01T12:34:56.789Z\",\"level\":\"info\",\"event\":\"iproxy_started\","
              "\"local_port\":\"57321\",\"device_port\":\"57321\",\"device\":\"automatic\"}\r\n");
    EXPECT_EQ(build_log_record(at_ms(0), "error", "no_fields", {}),
              "{\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":\"error\",\"event\":\"no_fields\"}\r\n");
    // Duplicates stay, empty texts are empty strings, keys are escaped too.
    const LogField odd[] = {{"k", "1"}, {"k", "2"}, {"", ""}, {"a\"b", "c"}};
    EXPECT_EQ(build_log_record(at_ms(0), "", "", odd),
              "{\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":\"\",\"event\":\"\",\"k\":\"1\",\"k\":\"2\","
              "\"\":\"\",\"a\\\"b\":\"c\"}\r\n");
}

TEST(LogRecord, Escapes) {
    EXPECT_EQ(json_escape("q\" b\\ t\t r\r n\n"), "q\\\" b\\\\ t\\t r\\r n\\n");
    EXPECT_EQ(json_escape(std::string_view("\x01\x08\x0c\x1b\x1f\x00", 6)),
              "\\u0001\\b\\f\\u001b\\u001f\\u0000");
    EXPECT_EQ(json_escape("\xc3\xa9 / \x7f \xff\xfe"), "\xc3\xa9 / \x7f \xff\xfe")
        << "UTF-8, slash, DEL, bad bytes";
}

TEST(LogRecord, Timestamps) {
    // The first two cases show zero padding: 45 ms must print as .045 and a whole second as .000.
    const struct {
        long long ms;
        const char* text;
    } cases[] = {
        {1714547289045, "2024-05-01T07:08:09.045Z"}, {1714547289000, "2024-05-01T07:08:09.000Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},   // leap day
        {4107542399123, "2100-02-28T23:59:59.123Z"},  // 2100 is no leap year
        {4102444800000, "2100-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_timestamp(at_ms(c.ms)), c.text) << c.ms;
    // Sub-millisecond parts are truncated.
    EXPECT_EQ(utc_timestamp(at_ms(5) + std::chrono::microseconds(999)), "1970-01-01T00:00:00.005Z");
}

}  // namespace
}  // namespace velmo

// The limit is 32 MiB exactly: a file of that size is kept, one byte more is set aside.
TEST(LogRotation, ThirtyTwoMebibytesAndTheNamesAside) {
    EXPECT_FALSE(velmo::log_needs_rotation(33554431));
    EXPECT_FALSE(velmo::log_needs_rotation(33554432));
    EXPECT_TRUE(velmo::log_needs_rotation(33554433));
    EXPECT_EQ(velmo::rotated_log_name("logs/velmo-preview.jsonl", 1), std::filesystem::path("logs/velmo-preview.1.jsonl"));
    EXPECT_EQ(velmo::rotated_log_name("logs/velmo-preview.jsonl", 3), std::filesystem::path("logs/velmo-preview.3.jsonl"));
    EXPECT_EQ(velmo::kLogFilesKept, 3);
}
