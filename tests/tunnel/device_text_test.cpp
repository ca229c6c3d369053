#include "tunnel/device_text.h"
#include "tunnel/loopback_peer.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace velmo::tunnel {
namespace {

TEST(DeviceText, TrimOnlyAsciiWhitespace) {
    EXPECT_EQ(trim_ascii_whitespace(" \t\r\nabc-1 \r\n"), "abc-1");
    EXPECT_EQ(trim_ascii_whitespace(" \t\r\n"), "");
    // Vertical tab and form feed are not in the trimmed set and stay.
    EXPECT_EQ(trim_ascii_whitespace("\vx\f"), "\vx\f");
    EXPECT_EQ(trim_ascii_whitespace(""), "");
}

TEST(DeviceText, QuoteArgument) {
    // Backslashes are doubled only where a quote follows. Two before a quote become four, plus one
    // to escape the quote itself. A trailing one is doubled so that it does not escape the closing
    // quote, while the one in a\b stays single.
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
    // A line with a character outside the allowed set is skipped whole, not cut down to its valid
    // part.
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
    EXPECT_EQ(iproxy_command_line(u"C:\\V\\iproxy.exe", u"", 57321, 57321, 4242),
              u"\"C:\\V\\iproxy.exe\" -s 127.0.0.1 --owner-pid 4242 57321 57321");
    EXPECT_EQ(iproxy_command_line(u"C:\\V\\iproxy.exe", u"abc-1", 1, 65535, 4294967295u),
              u"\"C:\\V\\iproxy.exe\" -u \"abc-1\" -s 127.0.0.1 --owner-pid 4294967295 1 65535");
}

TEST(DeviceText, FailureTexts) {
    const std::string prefix =
        "Apple device discovery failed. Install or repair Apple Devices/iTunes (Apple Mobile Device "
        "Support), then "
        "unlock and trust the iPhone. idevice_id exited with code 3";
    // Without tool output the text ends after the code, with no dangling colon.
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
    EXPECT_EQ(decide_loopback_peer(std::span<const TcpConnectionRow>(cases[1].rows), 57321, 50000, 100, std::nullopt)
                  .verdict,
              PeerVerdict::keep)
        << "without our tunnel nobody is expected at the far end";
    EXPECT_EQ(foreign_listener_text(57321, 777, "nc.exe"),
              "Another program (nc.exe, process 777) is listening on local port 57321 in place of Velmo's USB "
              "tunnel. Close it, or start Velmo with another --local-port.");
    EXPECT_EQ(foreign_listener_text(57321, 777, ""),
              "Another program (process 777) is listening on local port 57321 in place of Velmo's USB tunnel. "
              "Close it, or start Velmo with another --local-port.");
}

// The check runs only with our tunnel, and then fails closed: where owners are real (our own end
// carries our pid, 100), the far end must be our iproxy's row; only where our own end has no
// owner (Wine) may an unknown far end pass.
TEST(LoopbackPeer, TheCheckFailsClosedWhereOwnersAreReal) {
    const std::uint32_t lo = kLoopbackAddress;
    const TcpConnectionRow ours{lo, 50000, lo, 57321, 100};
    const TcpConnectionRow far_squatter{lo, 57321, lo, 50000, 4242};
    const std::vector<TcpConnectionRow> squatted{ours, far_squatter};
    const std::vector<TcpConnectionRow> far_gone{ours};
    // Wine: our connection's rows read 0, whatever other rows say.
    const std::vector<TcpConnectionRow> wine{{lo, 50000, lo, 57321, 0}, {lo, 57321, lo, 50000, 0}, {lo, 80, lo, 1, 9}};
    const std::vector<TcpConnectionRow> none;
    const std::vector<TcpConnectionRow> ours_to_iproxy{ours, {lo, 57321, lo, 50000, 300}};
    using Rows = std::optional<std::span<const TcpConnectionRow>>;
    const struct {
        const char* name;
        Rows rows;
        std::optional<std::uint32_t> tunnel;
        PeerVerdict verdict;
    } cases[] = {
        {"--no-iproxy, a far end of 4242", Rows(squatted), std::nullopt, PeerVerdict::keep},
        {"--no-iproxy, no table", std::nullopt, std::nullopt, PeerVerdict::keep},
        {"our iproxy 100 and a far end of 4242", Rows(squatted), 300u, PeerVerdict::refuse_other},
        {"our iproxy at the far end", Rows(ours_to_iproxy), 300u, PeerVerdict::keep},
        {"far end's row gone, owners real", Rows(far_gone), 300u, PeerVerdict::refuse_missing},
        {"table unreadable", std::nullopt, 300u, PeerVerdict::refuse_unreadable},
        {"our own end without an owner", Rows(wine), 300u, PeerVerdict::keep_unverified},
        {"our own end gone too", Rows(none), 300u, PeerVerdict::keep_unverified},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_loopback_peer(c.rows, 57321, 50000, 100, c.tunnel).verdict, c.verdict);
    }
    EXPECT_EQ(decide_loopback_peer(Rows(squatted), 57321, 50000, 100, 300u).pid, 4242u);
    EXPECT_EQ(unverified_peer_text(57321, PeerVerdict::refuse_missing),
              "Velmo could not confirm that its USB tunnel holds local port 57321 (the program listening there "
              "closed the connection at once). Close any other program that uses the port, or start Velmo with "
              "another --local-port.");
    EXPECT_EQ(unverified_peer_text(57321, PeerVerdict::refuse_unreadable),
              "Velmo could not confirm that its USB tunnel holds local port 57321 (Windows' connection table could "
              "not be read). Close any other program that uses the port, or start Velmo with another --local-port.");
}

}  // namespace
}  // namespace velmo::tunnel
