// The USB tunnel tools this build ships (built from the pinned sources, beside velmo_preview.exe)
// under Wine, against our fake usbmuxd on a port of its own: discovery parses what the real
// idevice_id lists, fails with the discovery text when nothing answers, and the real iproxy
// carries a connection to the device port on loopback only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "diagnostics/structured_log.h"
#include "session/tcp_socket.h"
#include "tests/fakes/fake_tools.h"
#include "tests/fakes/fake_usbmuxd.h"
#include "tests/fakes/scoped_environment.h"
#include "tunnel/device_discovery.h"
#include "tunnel/iproxy_tunnel.h"

namespace velmo::windows {
namespace {

using velmo::test::FakeUsbmuxd;
using test::ScopedEnvironment;

// A loopback port nothing listens on (free a moment ago).
std::uint16_t free_loopback_port() {
    std::string error;
    return session::TcpSocket::listen_loopback(0, error).local_port();
}

class RealTunnelTools : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(test::shipped_tool(L"idevice_id.exe")) ||
            !std::filesystem::exists(test::shipped_tool(L"iproxy.exe")))
            GTEST_SKIP() << "this build carries no tunnel tools (configure with VELMO_TUNNEL_SOURCES)";
        std::string error;
        ASSERT_TRUE(session::TcpSocket::start_networking(error)) << error;
    }
    static std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
};

TEST_F(RealTunnelTools, DiscoveryListsWhatUsbmuxdHas) {
    const struct {
        const char* name;
        std::vector<FakeUsbmuxd::Device> devices;
        std::vector<std::wstring> udids;
    } cases[] = {
        {"none", {}, {}},
        // A 24-character serial is how a recent iPhone's UDID arrives; the tools add its hyphen.
        {"one", {{7, "00008030001A2B3C4D5E6F70"}}, {L"00008030-001A2B3C4D5E6F70"}},
        {"two", {{1, "00008101000A1B2C3D4E5F60"}, {2, "aabbccddeeff00112233445566778899aabbccdd"}},
         {L"00008101-000A1B2C3D4E5F60", L"aabbccddeeff00112233445566778899aabbccdd"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUsbmuxd usbmuxd;
        ASSERT_NE(usbmuxd.port(), 0);
        for (const auto& device : c.devices) usbmuxd.plug(device);
        ScopedEnvironment env{{L"USBMUXD_SOCKET_ADDRESS", wide(usbmuxd.address())}};
        DeviceList devices;
        std::string error;
        EXPECT_TRUE(discover_devices(test::shipped_tool(L"idevice_id.exe"), devices, error)) << error;
        EXPECT_EQ(devices.udids, c.udids) << devices.output;
        EXPECT_EQ(devices.exit_code, 0u);
        EXPECT_GE(usbmuxd.stats().list_requests, 1);
    }
}

// Nothing at Apple's address: the tool's own failure, not the time-out (our patch of glue makes
// a refused connect fail at once on Windows; Wine refuses at once anyway).
TEST_F(RealTunnelTools, NoUsbmuxdGivesTheDiscoveryFailedText) {
    const std::uint16_t unused = free_loopback_port();
    ScopedEnvironment env{{L"USBMUXD_SOCKET_ADDRESS", L"127.0.0.1:" + std::to_wstring(unused)}};
    DeviceList devices;
    std::string error;
    EXPECT_FALSE(discover_devices(test::shipped_tool(L"idevice_id.exe"), devices, error));
    EXPECT_EQ(devices.exit_code, 4294967295u);
    EXPECT_EQ(devices.output, "ERROR: Unable to retrieve device list!");
    EXPECT_EQ(error,
              "Apple device discovery failed. Install or repair Apple Devices/iTunes (Apple Mobile Device "
              "Support), then unlock and trust the iPhone. idevice_id exited with code 4294967295: ERROR: "
              "Unable to retrieve device list!");
}

// iproxy relays a loopback connection to the device port through usbmuxd's Connect (the port
// byte-swapped on the way) and listens on 127.0.0.1 alone: another local address is refused.
TEST_F(RealTunnelTools, IproxyCarriesTheStreamOnLoopbackOnly) {
    std::string error;
    session::TcpSocket phone = session::TcpSocket::listen_loopback(0, error);
    ASSERT_TRUE(phone.valid()) << error;
    const std::uint16_t local_port = free_loopback_port();
    FakeUsbmuxd usbmuxd;
    usbmuxd.plug({3, "00008030001A2B3C4D5E6F70"});
    ScopedEnvironment env{{L"USBMUXD_SOCKET_ADDRESS", wide(usbmuxd.address())}};
    StructuredLog log(std::nullopt);
    IproxyTunnel tunnel(log);
    IproxyConfig config;
    config.iproxy_path = test::shipped_tool(L"iproxy.exe");
    config.local_port = local_port;
    config.device_port = phone.local_port();
    config.udid = L"00008030-001A2B3C4D5E6F70";
    ASSERT_TRUE(tunnel.start(config, error)) << error;

    // iproxy may still be binding its port when start returns: try for a while.
    session::TcpSocket client;
    for (int attempt = 0; attempt < 100 && !client.valid(); ++attempt) {
        client = session::TcpSocket::connect_loopback(local_port, 5000, error);
        if (!client.valid()) Sleep(100);
    }
    ASSERT_TRUE(client.valid()) << error;
    session::TcpSocket accepted = phone.accept(20000, error);
    ASSERT_TRUE(accepted.valid()) << error;
    const std::uint8_t hello[] = {'V', 'E', 'L', 'M'};
    ASSERT_TRUE(client.send_all(hello, error)) << error;
    std::uint8_t got[4] = {};
    std::size_t received = 0;
    EXPECT_EQ(accepted.receive_when_ready(got, 20000, received, error), session::TcpSocket::Receive::data) << error;
    EXPECT_EQ(received, 4u);
    EXPECT_EQ(usbmuxd.stats().connect_ports, std::vector<std::uint16_t>{phone.local_port()});

    const auto address = [local_port](const char* host) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(local_port);
        inet_pton(AF_INET, host, &a.sin_addr);
        return a;
    };
    SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in elsewhere = address("127.0.0.2");
    EXPECT_NE(connect(other, reinterpret_cast<const sockaddr*>(&elsewhere), sizeof elsewhere), 0)
        << "iproxy answered on 127.0.0.2: it listens beyond 127.0.0.1";
    closesocket(other);

    // Nobody binds beside iproxy's listener, not even with SO_REUSEADDR (which Windows allows
    // beside a listener that did not bind exclusively; Linux under Wine refuses it anyway).
    SOCKET beside = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL reuse = TRUE;
    setsockopt(beside, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    const sockaddr_in same = address("127.0.0.1");
    EXPECT_NE(bind(beside, reinterpret_cast<const sockaddr*>(&same), sizeof same), 0)
        << "a second socket bound iproxy's address beside it";
    closesocket(beside);
    tunnel.stop();
}

}  // namespace
}  // namespace velmo::windows
