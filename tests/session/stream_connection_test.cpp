#include "session/stream_connection.h"

#include <gtest/gtest.h>

#include "tests/core/wire_test_util.h"

namespace velmo::session {
namespace {

using core::test::Bytes;

// A largest (16 MiB) access unit followed at once by another message arrives in 64 KiB reads
// without tripping the receive buffer's limit, as long as the reader honours receive_room().
TEST(StreamConnection, LargestMessageFollowedByMoreFitsTheBuffer) {
    core::DecodeQueue queue(4, 33554432);
    core::ReceiverCore core(queue, {}, core::kIdrCadenceToleranceUs);
    ClockSync clock;
    std::atomic<bool> keyframe_pending{false};
    std::vector<Bytes> sent;
    StreamConnection::Hooks hooks;
    hooks.send = [&](std::span<const std::uint8_t> bytes, std::string&) {
        sent.emplace_back(bytes.begin(), bytes.end());
        return true;
    };
    StreamConnection connection(core, clock, keyframe_pending, hooks);
    std::string reason;
    ASSERT_TRUE(connection.begin(reason));
    ASSERT_EQ(sent.size(), 3u) << "hello, keyframe request, clock-sync request";
    EXPECT_EQ(sent[0], core::make_hello_message());
    EXPECT_EQ(sent[1], core::make_keyframe_request());
    EXPECT_EQ(sent[2].size(), core::kWireHeaderSize);

    Bytes idr = core::test::concat({core::test::nal(0x67), core::test::nal(0x68)});
    // The slice fills the payload to exactly kMaxWirePayload. nal() yields 5 bytes more than the
    // size it is given, hence the subtraction; the assertion below fails if that framing changes.
    const Bytes slice = core::test::nal(0x65, core::kMaxWirePayload - idr.size() - 5);
    idr.insert(idr.end(), slice.begin(), slice.end());
    ASSERT_EQ(idr.size(), core::kMaxWirePayload);
    Bytes stream = core::test::message(core::MessageType::stream_config, core::test::stream_config_payload());
    for (const Bytes& m :
         {core::test::message(core::MessageType::access_unit, idr, core::kKeyframeFlag, 1),
          core::test::message(core::MessageType::access_unit, core::test::nal(0x41), 0, 2)}) {
        stream.insert(stream.end(), m.begin(), m.end());
    }
    // Shift the stream so that a 64 KiB read ends past the big message.
    std::size_t at = 0;
    while (at < stream.size()) {
        // Reads no more than the connection says it has room for. Zero room with bytes left would
        // loop forever, so the test stops there.
        const std::size_t length = std::min(connection.receive_room(), stream.size() - at);
        ASSERT_GT(length, 0u);
        ASSERT_TRUE(connection.receive(std::span(stream).subspan(at, length), 0, reason)) << reason;
        at += length;
    }
    // The configuration is not counted: the two are the large keyframe and the small slice behind
    // it.
    EXPECT_EQ(core.stats().access_units, 2u);
    EXPECT_EQ(queue.stats().pushed, 2u);
}

// The periodic checks over a virtual clock: a clock-sync request every 5 s, the 5 s
// stream-configuration deadline, which only a configuration lifts, and then the 10 s limit on
// a phone that sends nothing complete.
TEST(StreamConnection, PeriodicClockSyncAndConfigurationDeadline) {
    const struct {
        const char* name;
        bool configured;
        std::int64_t step_ms, until_ms;  // periodic_checks at every step up to until
        std::string reason;          // "" when it survives
        std::size_t clock_requests;  // including the handshake's
    } cases[] = {
        {"before 5 s, unconfigured", false, 500, 4999, "", 1},
        {"at 5 s, unconfigured", false, 500, 5000, "stream-config handshake timed out", 2},
        {"before 5 s, configured", true, 500, 4999, "", 1},
        {"at 5 s, configured", true, 500, 5000, "", 2},
        {"just under 10 s of silence, configured", true, 500, 9999, "", 2},
        {"10 s of silence, configured", true, 500, 10000, "phone stopped sending for 10 s", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::DecodeQueue queue(4, 33554432);
        core::ReceiverCore core(queue, {}, core::kIdrCadenceToleranceUs);
        ClockSync clock;
        std::atomic<bool> keyframe_pending{false};
        std::int64_t now_ns = 1'000'000'000;
        std::size_t clock_requests = 0;
        StreamConnection::Hooks hooks;
        hooks.send = [&](std::span<const std::uint8_t> bytes, std::string&) {
            if (bytes.size() == core::kWireHeaderSize &&
                bytes[5] == static_cast<std::uint8_t>(core::MessageType::clock_sync_request)) {
                ++clock_requests;
            }
            return true;
        };
        hooks.steady_ns = [&] { return now_ns; };
        hooks.monotonic_us = [&] { return static_cast<std::uint64_t>(now_ns / 1000); };
        StreamConnection connection(core, clock, keyframe_pending, hooks);
        std::string reason;
        ASSERT_TRUE(connection.begin(reason));
        if (c.configured) {
            const Bytes config =
                core::test::message(core::MessageType::stream_config, core::test::stream_config_payload());
            ASSERT_TRUE(connection.receive(config, now_ns, reason)) << reason;
        }
        const std::int64_t start = now_ns;
        bool alive = true;
        for (std::int64_t t = c.step_ms; alive && t <= c.until_ms + c.step_ms; t += c.step_ms) {
            now_ns = start + std::min(t, c.until_ms) * 1'000'000;
            alive = connection.periodic_checks(reason);
            if (t >= c.until_ms) break;
        }
        EXPECT_EQ(alive, c.reason.empty());
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(clock_requests, c.clock_requests);
    }
}

}  // namespace
}  // namespace velmo::session
