/*
 * Drives a receive buffer through its two main calls: append stores raw bytes or refuses them, and
 * next_message takes one complete message off the front. The tests build streams with message and
 * concat, cut them at chosen points and check what comes out. A missing message means one of two
 * things, told apart by the error text: empty when more bytes are needed, filled when the front
 * header is bad. unconsumed and capacity show how much the buffer still holds and how much memory
 * it keeps for that.
 */
#include "core/wire_receive_buffer.h"

#include <gtest/gtest.h>

#include "tests/core/wire_test_util.h"

namespace velmo::core {
namespace {

using test::Bytes;
using test::concat;
using test::message;

TEST(WireReceiveBuffer, LimitAndInitialReservation) {
    // 16777256 is 16 MiB (16777216) plus the 40 bytes of one header.
    WireReceiveBuffer standard;
    EXPECT_EQ(standard.limit(), 16777256u);
    EXPECT_GE(standard.capacity(), 262144u);
    EXPECT_LT(standard.capacity(), 1024u * 1024u) << "the 16 MiB limit must not be reserved up front";

    // A limit smaller than a header is raised to 40, because no message could ever be completed in
    // 3 bytes.
    WireReceiveBuffer tiny(3);
    EXPECT_EQ(tiny.limit(), 40u);
    EXPECT_GE(tiny.capacity(), 40u);
}

TEST(WireReceiveBuffer, HelloFedOneByteAtATime) {
    const Bytes hello = make_hello_message();
    WireReceiveBuffer buffer;
    std::string error;
    for (std::size_t i = 0; i + 1 < hello.size(); ++i) {
        ASSERT_TRUE(buffer.append(std::span(&hello[i], 1), error));
        EXPECT_FALSE(buffer.next_message(error).has_value()) << "byte " << i;
        EXPECT_EQ(error, "");
    }
    ASSERT_TRUE(buffer.append(std::span(&hello.back(), 1), error));
    auto msg = buffer.next_message(error);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->header.type, 1);
    EXPECT_EQ(msg->payload, Bytes({0, 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(buffer.unconsumed(), 0u);
}

TEST(WireReceiveBuffer, ConsecutiveMessagesAndZeroLengthPayload) {
    // The three messages take 43, 40 and 41 bytes, so the first 83 bytes end exactly after the
    // second one.
    const Bytes stream =
        concat({message(MessageType::access_unit, {9, 8, 7}, 0, 5),
                message(MessageType::keyframe_request, {}), message(MessageType::remote_error, {'x'})});
    WireReceiveBuffer buffer;
    std::string error;
    // The zero-length message is complete with only its header present.
    ASSERT_TRUE(buffer.append(std::span(stream).first(43 + 40), error));
    auto first = buffer.next_message(error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.sequence, 5u);
    EXPECT_EQ(first->payload, Bytes({9, 8, 7}));
    auto second = buffer.next_message(error);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->header.type, 4);
    EXPECT_TRUE(second->payload.empty());
    EXPECT_FALSE(buffer.next_message(error));
    EXPECT_EQ(error, "");

    ASSERT_TRUE(buffer.append(std::span(stream).subspan(83), error));
    auto third = buffer.next_message(error);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->payload, Bytes({'x'}));
    EXPECT_FALSE(buffer.next_message(error));
    EXPECT_EQ(error, "");
}

TEST(WireReceiveBuffer, BadHeaderStaysAndKeepsFailing) {
    // Both messages are bare 40-byte headers, so offset 40 is the first byte of the second.
    Bytes stream = concat({message(MessageType::hello, {}), message(MessageType::hello, {})});
    stream[40] = 'X';  // second header's magic
    WireReceiveBuffer buffer;
    std::string error;
    // append accepts the damaged bytes; the bad magic is reported once next_message reaches that
    // header.
    ASSERT_TRUE(buffer.append(stream, error));
    ASSERT_TRUE(buffer.next_message(error));
    EXPECT_FALSE(buffer.next_message(error));
    EXPECT_EQ(error, "wire magic is not VELM");
    EXPECT_EQ(buffer.unconsumed(), 40u);
    EXPECT_FALSE(buffer.next_message(error));
    EXPECT_EQ(error, "wire magic is not VELM");
}

TEST(WireReceiveBuffer, LimitExceededStoresNothing) {
    WireReceiveBuffer buffer;
    std::string error;
    // 10 MiB and 7 MiB each fit alone but make 17 MiB together. The second append must be refused
    // whole, leaving exactly 10485760 bytes.
    const Bytes ten_mib(10u << 20, 0x11);
    const Bytes seven_mib(7u << 20, 0x22);
    ASSERT_TRUE(buffer.append(ten_mib, error));
    EXPECT_FALSE(buffer.append(seven_mib, error));
    EXPECT_EQ(error, "wire receive buffer limit exceeded");
    EXPECT_EQ(buffer.unconsumed(), ten_mib.size());

    // Exactly the limit fits.
    WireReceiveBuffer small(100);
    ASSERT_TRUE(small.append(Bytes(60), error));
    EXPECT_TRUE(small.append(Bytes(40), error));
    EXPECT_FALSE(small.append(Bytes(1), error));
}

TEST(WireReceiveBuffer, LargestPayloadPassesThroughAtTheLimit) {
    Bytes payload(kMaxWirePayload);
    // Distinct bytes at both ends reveal a payload that was cut short or shifted.
    payload.front() = 0xAB;
    payload.back() = 0xCD;
    const Bytes stream = message(MessageType::access_unit, payload);
    WireReceiveBuffer buffer;
    std::string error;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
        ASSERT_TRUE(buffer.append(
            std::span(stream).subspan(at, std::min<std::size_t>(65536, stream.size() - at)), error))
            << error;
        if (at + 65536 < stream.size()) {
            ASSERT_FALSE(buffer.next_message(error));
        }
    }
    auto msg = buffer.next_message(error);
    ASSERT_TRUE(msg) << error;
    EXPECT_EQ(msg->payload.size(), kMaxWirePayload);
    EXPECT_EQ(msg->payload.front(), 0xAB);
    EXPECT_EQ(msg->payload.back(), 0xCD);
}

// Consumed bytes are shifted out lazily; whatever the compaction does, the message contents
// and boundaries must survive arbitrary chunking.
TEST(WireReceiveBuffer, ArbitraryChunkingPreservesMessages) {
    Bytes stream;
    std::vector<Bytes> payloads;
    for (std::uint32_t i = 0; i < 200; ++i) {
        // Sizes start at 0 and 7919 and wrap below 70000, which mixes an empty payload with very
        // long ones.
        Bytes payload((i * 7919u) % 70000u);
        for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 31 + i);
        const Bytes m = message(MessageType::access_unit, payload, 0, i);
        stream.insert(stream.end(), m.begin(), m.end());
        payloads.push_back(std::move(payload));
    }
    WireReceiveBuffer buffer;
    std::string error;
    std::size_t received = 0;
    std::size_t at = 0;
    std::uint32_t chunk = 1;
    while (at < stream.size()) {
        // The unsigned product wraps, so the chunk sizes repeat on each run; the first is 15584. A
        // chunk of 0 would not stall the loop, since the next would be 12345.
        chunk = (chunk * 1103515245u + 12345u) % 65537u;
        const std::size_t len = std::min<std::size_t>(chunk, stream.size() - at);
        ASSERT_TRUE(buffer.append(std::span(stream).subspan(at, len), error));
        at += len;
        while (auto msg = buffer.next_message(error)) {
            ASSERT_EQ(msg->header.sequence, received);
            ASSERT_EQ(msg->payload, payloads[received]);
            ++received;
        }
        ASSERT_EQ(error, "");
    }
    EXPECT_EQ(received, payloads.size());
    EXPECT_EQ(buffer.unconsumed(), 0u);
}

// A long stream in odd-sized chunks: consumed bytes must be given back, or memory grows with
// everything ever received.
TEST(WireReceiveBuffer, LongStreamKeepsTheBufferBounded) {
    const Bytes one = message(MessageType::access_unit, Bytes(3001, 0x5A));
    Bytes block;  // 100 messages, appended over and over
    for (int i = 0; i < 100; ++i) block.insert(block.end(), one.begin(), one.end());
    WireReceiveBuffer buffer;
    std::string error;
    std::size_t received = 0, most_capacity = 0, streamed = 0;
    std::size_t at = 0;
    const std::size_t chunk = 7919;
    while (streamed < 48u * 1024 * 1024) {
        Bytes piece;
        // A piece may run over the end of the block: after 38 pieces 3178 bytes are left, and the
        // other 4741 come from the start again.
        while (piece.size() < chunk) {
            const std::size_t take = std::min(chunk - piece.size(), block.size() - at);
            piece.insert(piece.end(), block.begin() + static_cast<std::ptrdiff_t>(at),
                         block.begin() + static_cast<std::ptrdiff_t>(at + take));
            at = (at + take) % block.size();
        }
        ASSERT_TRUE(buffer.append(piece, error)) << error;
        streamed += piece.size();
        while (buffer.next_message(error)) ++received;
        ASSERT_EQ(error, "");
        // After draining, less than one 3041-byte message remains, so even with the next 7919-byte
        // piece the live data stays below 11000 bytes.
        most_capacity = std::max(most_capacity, buffer.capacity());
    }
    // The loop ends after 6356 pieces, or 50333164 bytes: 16551 whole messages and 1573 bytes of
    // another.
    EXPECT_EQ(received, streamed / one.size());
    EXPECT_LE(most_capacity, 1024u * 1024u) << "after " << streamed << " bytes";
}

}  // namespace
}  // namespace velmo::core
