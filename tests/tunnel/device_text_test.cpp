#include "tunnel/device_text.h"
#include "tunnel/loopback_peer.h"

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

// Whoever listens first on the port would be taken for the phone: the far end of our connection
// must be the iproxy we started. Wine reads every owner as 0, which says nothing.
TEST(LoopbackPeer, TheFarEndMustBeOurIproxy) {
    const std::uint32_t lo = kLoopbackAddress, other_address = 0x0200007F;  // 127.0.0.2
    const TcpConnectionRow ours_to_it{lo, 50000, lo, 57321, 100};  // our own side of the connection
    const struct {
        const char* name;
        std::vector<TcpConnectionRow> rows;
        PeerOwner owner;
        std::uint32_t pid;
    } cases[] = {
        {"our iproxy", {ours_to_it, {lo, 57321, lo, 50000, 4242}}, PeerOwner::expected, 4242},
        {"a squatter", {ours_to_it, {lo, 57321, lo, 50000, 777}}, PeerOwner::other, 777},
        {"Wine's zero owner", {ours_to_it, {lo, 57321, lo, 50000, 0}}, PeerOwner::unknown, 0},
        {"no row for the far end", {ours_to_it}, PeerOwner::unknown, 0},
        {"another client of the same port", {ours_to_it, {lo, 57321, lo, 50001, 777}}, PeerOwner::unknown, 0},
        {"the same ports elsewhere", {ours_to_it, {other_address, 57321, lo, 50000, 777}}, PeerOwner::unknown, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerCheck check = check_loopback_peer(c.rows, 57321, 50000, 4242);
        EXPECT_EQ(check.owner, c.owner);
        EXPECT_EQ(check.pid, c.pid);
    }
    EXPECT_EQ(foreign_listener_text(57321, 777, "nc.exe"),
              "Another program (nc.exe, process 777) is listening on local port 57321 in place of Velmo's USB "
              "tunnel. Close it, or start Velmo with another --local-port.");
    EXPECT_EQ(foreign_listener_text(57321, 777, ""),
              "Another program (process 777) is listening on local port 57321 in place of Velmo's USB tunnel. "
              "Close it, or start Velmo with another --local-port.");
}

}  // namespace
}  // namespace velmo::tunnel
