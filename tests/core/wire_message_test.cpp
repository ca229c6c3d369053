/*
 * Pins the 40-byte message header from both directions. Requests are compared with literal bytes,
 * a message is encoded and decoded again, and a table of damaged headers checks which rule the
 * decoder reports first. Encoding takes the length from the actual payload and returns nothing
 * when it is too large; decoding fills the caller's header only on success.
 */
#include "core/wire_message.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/wire_test_util.h"

namespace velmo::core {
namespace {

using test::Bytes;
using test::bytes;
using test::concat;

Bytes zeros(std::size_t n) {
    return Bytes(n, 0);
}

// Golden bytes of the three requests the receiver sends.
TEST(WireMessage, RequestsMatchGoldenBytes) {
    // After the magic come version 1, type 4, two flag bytes, the header size 0x28 = 40, two
    // reserved bytes and a four-byte length. The remaining 24 bytes are three 64-bit fields, zero
    // here.
    const Bytes header_keyframe =
        concat({bytes({'V', 'E', 'L', 'M', 1, 4, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0}), zeros(24)});
    EXPECT_EQ(make_keyframe_request(), header_keyframe);

    const Bytes hello = concat({bytes({'V', 'E', 'L', 'M', 1, 1, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 8}), zeros(24),
                                bytes({0, 1, 0, 1, 0, 0, 0, 0})});
    EXPECT_EQ(make_hello_message(), hello);

    // The time travels in the last eight header bytes, most significant first, so the payload
    // length stays 0.
    const Bytes sync = concat({bytes({'V', 'E', 'L', 'M', 1, 5, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0}), zeros(16),
                               bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF})});
    EXPECT_EQ(make_clock_sync_request(0x0123456789ABCDEFull), sync);
}

TEST(WireMessage, EncodeDecodeRoundTripUsesRealPayloadLength) {
    WireHeader header;
    header.type = 3;
    header.flags = kKeyframeFlag;
    header.payload_length = 999;  // disagrees with the payload; must be ignored
    // Eight different bytes, so a wrong byte order or a cut to 32 bits would change the value.
    header.sequence = 0x1122334455667788ull;
    header.pts_us = 42;
    header.extra = ~0ull;
    const Bytes payload = bytes({1, 2, 3});
    const Bytes encoded = encode_wire_message(header, payload);
    ASSERT_EQ(encoded.size(), kWireHeaderSize + 3);

    WireHeader decoded;
    // Starts non-empty to show that a successful decode clears an old error text.
    std::string error = "stale";
    ASSERT_TRUE(decode_wire_header(
        std::span<const std::uint8_t, kWireHeaderSize>(encoded.data(), kWireHeaderSize), decoded, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(decoded.type, 3);
    EXPECT_EQ(decoded.flags, kKeyframeFlag);
    EXPECT_EQ(decoded.payload_length, 3u);
    EXPECT_EQ(decoded.sequence, header.sequence);
    EXPECT_EQ(decoded.pts_us, 42u);
    EXPECT_EQ(decoded.extra, ~0ull);
}

TEST(WireMessage, EncodeRefusesPayloadAboveLimit) {
    WireHeader header;
    header.type = 3;
    // Empty output signals refusal. It cannot be mistaken for a message, since even one without
    // payload has 40 bytes.
    EXPECT_TRUE(encode_wire_message(header, Bytes(kMaxWirePayload + 1)).empty());
    EXPECT_EQ(encode_wire_message(header, Bytes(kMaxWirePayload)).size(), kMaxWirePayload + kWireHeaderSize);
}

// A patch overwrites bytes of a valid header from the given offset and may run across several
// fields. It must end within the 40 bytes, because copying does not extend the header.
struct HeaderCase {
    const char* name;
    std::size_t offset;
    Bytes patch;
    const char* error;  // empty: accepted
};

class WireHeaderRules : public testing::TestWithParam<HeaderCase> {};

TEST_P(WireHeaderRules, GivesTheFirstBrokenRule) {
    Bytes header = make_keyframe_request();
    const auto& c = GetParam();
    std::copy(c.patch.begin(), c.patch.end(), header.begin() + static_cast<std::ptrdiff_t>(c.offset));
    WireHeader decoded;
    // Marker for the check below; the request's own sequence is 0, so copying out a rejected
    // header would replace it.
    decoded.sequence = 77;
    std::string error;
    const bool ok = decode_wire_header(
        std::span<const std::uint8_t, kWireHeaderSize>(header.data(), kWireHeaderSize), decoded, error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ok, std::string(c.error).empty());
    if (!ok) {
        EXPECT_EQ(decoded.sequence, 77u) << "a rejected header must not be copied out";
    }
}

// The paired rows fix the order in which faults are reported. In "reserved_before_flags" the patch
// sets flags 2, keeps size 40 and sets reserved 1, and the reserved bits win. The length limit is
// inclusive: 0x01000000 is 16777216 bytes, exactly 16 MiB, and passes, while one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, WireHeaderRules,
    testing::Values(
        HeaderCase{"bad_magic", 0, bytes({'V', 'E', 'L', 'N'}), "wire magic is not VELM"},
        HeaderCase{"magic_before_version", 3, bytes({'X', 9}), "wire magic is not VELM"},
        HeaderCase{"version_2", 4, bytes({2}), "unsupported wire version 2"},
        HeaderCase{"version_before_type", 4, bytes({0, 0}), "unsupported wire version 0"},
        HeaderCase{"type_0", 5, bytes({0}), "unknown message type 0"},
        HeaderCase{"type_8", 5, bytes({8}), "unknown message type 8"},
        HeaderCase{"type_7", 5, bytes({7}), ""},
        HeaderCase{"size_41_beats_reserved", 8, bytes({0, 41, 0, 1}), "unsupported header size 41"},
        HeaderCase{"size_0", 8, bytes({0, 0}), "unsupported header size 0"},
        HeaderCase{"reserved", 10, bytes({0x80, 0}), "reserved header bits are non-zero"},
        HeaderCase{"reserved_before_flags", 6, bytes({0, 2, 0, 40, 0, 1}),
                   "reserved header bits are non-zero"},
        HeaderCase{"flags_1", 6, bytes({0, 1}), ""},
        HeaderCase{"flags_2", 6, bytes({0, 2}), "unknown header flags"},
        HeaderCase{"flags_8000", 6, bytes({0x80, 0}), "unknown header flags"},
        HeaderCase{"flags_before_length", 6, bytes({0, 2, 0, 40, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
                   "unknown header flags"},
        HeaderCase{"length_16MiB", 12, bytes({0x01, 0x00, 0x00, 0x00}), ""},
        HeaderCase{"length_16MiB_plus_1", 12, bytes({0x01, 0x00, 0x00, 0x01}),
                   "payload exceeds 16 MiB safety limit"},
        HeaderCase{"length_max", 12, bytes({0xFF, 0xFF, 0xFF, 0xFF}), "payload exceeds 16 MiB safety limit"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo::core
