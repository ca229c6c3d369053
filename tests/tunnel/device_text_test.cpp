#include "tunnel/device_text.h"

#include <gtest/gtest.h>

namespace velmo::tunnel {
namespace {

TEST(DeviceText, TrimOnlyAsciiWhitespace) {
    EXPECT_EQ(trim_ascii_whitespace(" \t\r\nabc-1 \r\n"), "abc-1");
    EXPECT_EQ(trim_ascii_whitespace(" \t\r\n"), "");
    EXPECT_EQ(trim_ascii_whitespace("\vx\f"), "\vx\f");
    EXPECT_EQ(trim_ascii_whitespace(""), "");
}

TEST(DeviceText, QuoteArgument) {
    const struct {
        std::u16string_view in, out;
    } cases[] = {
        {u"a\"b", u"\"a\\\"b\""},
        {u"", u"\"\""},
        {u"C:\\Program Files\\Velmo\\", u"\"C:\\Program Files\\Velmo\\\\\""},
        {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
        {u"a\\b", u"\"a\\b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_argument(c.in), c.out);
}

TEST(DeviceText, ParseDeviceList) {
    EXPECT_EQ(parse_device_list("abc-123\r\n\r\nabc-123\r\nXYZ\n"),
              (std::vector<std::u16string>{u"abc-123", u"XYZ"}));
    EXPECT_TRUE(parse_device_list("00008030-001A (Network)\nab_cd\n\n").empty());
    EXPECT_EQ(parse_device_list("tail-without-newline"),
              (std::vector<std::u16string>{u"tail-without-newline"}));
    EXPECT_EQ(parse_device_list("Abc\nabc\n"), (std::vector<std::u16string>{u"Abc", u"abc"}))
        << "case-sensitive";
    EXPECT_TRUE(parse_device_list("").empty());
}

TEST(DeviceText, UdidRuleAndIproxyCommandLine) {
    EXPECT_TRUE(is_valid_udid(u"00008030-001A2B3C"));
    EXPECT_FALSE(is_valid_udid(u""));
    EXPECT_FALSE(is_valid_udid(u"a b"));
    EXPECT_FALSE(is_valid_udid(u"a\"b"));
    EXPECT_EQ(iproxy_command_line(u"C:\\V\\iproxy.exe", u"", 57321, 57321),
              u"\"C:\\V\\iproxy.exe\" -s 127.0.0.1 57321 57321");
    EXPECT_EQ(iproxy_command_line(u"C:\\V\\iproxy.exe", u"abc-1", 1, 65535),
              u"\"C:\\V\\iproxy.exe\" -u \"abc-1\" -s 127.0.0.1 1 65535");
}

TEST(DeviceText, FailureTexts) {
    const std::string prefix =
        "Apple device discovery failed. Install or repair Apple Devices/iTunes (Apple Mobile Device "
        "Support), then "
        "unlock and trust the iPhone. idevice_id exited with code 3";
    EXPECT_EQ(discovery_failed_text(3, ""), prefix);
    EXPECT_EQ(discovery_failed_text(3, "ERROR: Unable to retrieve device list!"),
              prefix + ": ERROR: Unable to retrieve device list!");
    EXPECT_EQ(iproxy_exited_text(1, 57321),
              "iproxy exited immediately with code 1. Verify Apple Mobile Device Support, USB trust, and "
              "that no other "
              "process is using local port 57321.");
}

}  // namespace
}  // namespace velmo::tunnel
