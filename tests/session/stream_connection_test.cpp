#include "session/stream_connection.h"

#include <gtest/gtest.h>

#include "tests/core/wire_test_util.h"

namespace velmo::windows {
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
        const std::size_t length = std::min(connection.receive_room(), stream.size() - at);
        ASSERT_GT(length, 0u);
        ASSERT_TRUE(connection.receive(std::span(stream).subspan(at, length), 0, reason)) << reason;
        at += length;
    }
    EXPECT_EQ(core.stats().access_units, 2u);
    EXPECT_EQ(queue.stats().pushed, 2u);
}

}  // namespace
}  // namespace velmo::windows
