// Framed wire protocol between the phone and the receiver: a fixed 40-byte
// big-endian header followed by a payload of the length the header states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmo::core {

inline constexpr std::size_t kWireHeaderSize = 40;
inline constexpr std::uint32_t kMaxWirePayload = 16u * 1024u * 1024u;  // inclusive
inline constexpr std::uint16_t kKeyframeFlag = 0x0001;

enum class MessageType : std::uint8_t {
    hello = 1,
    stream_config = 2,
    access_unit = 3,
    keyframe_request = 4,
    clock_sync_request = 5,
    clock_sync_response = 6,
    remote_error = 7,
};

// Decoded header; magic, version, header size and reserved are checked and dropped.
struct WireHeader {
    std::uint8_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t payload_length = 0;
    std::uint64_t sequence = 0;
    std::uint64_t pts_us = 0;
    std::uint64_t extra = 0;
};

// One complete message; the payload is owned and meant to be moved onward, never copied.
struct WireMessage {
    WireHeader header;
    std::vector<std::uint8_t> payload;
};

// Validates and decodes exactly 40 header bytes. On failure writes the first rule broken
// (magic, version, type, header size, reserved, flags, payload length) into error.
bool decode_wire_header(std::span<const std::uint8_t, kWireHeaderSize> bytes, WireHeader& header,
                        std::string& error);

// Serialises header and payload; payload_length is taken from the payload itself.
// Returns an empty vector when the payload exceeds the 16 MiB limit.
std::vector<std::uint8_t> encode_wire_message(const WireHeader& header,
                                              std::span<const std::uint8_t> payload);

// The three requests the receiver sends to the phone.
std::vector<std::uint8_t> make_hello_message();
std::vector<std::uint8_t> make_keyframe_request();
// pc_time_us: the receiver's monotonic microsecond clock at sending, echoed back by the phone.
std::vector<std::uint8_t> make_clock_sync_request(std::uint64_t pc_time_us);

}  // namespace velmo::core
