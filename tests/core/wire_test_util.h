// Small builders for wire bytes shared by the core tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/byte_order.h"
#include "core/receiver_core.h"
#include "core/wire_message.h"

namespace velmo::core::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One NAL unit with a four-byte start code: header byte plus body bytes of 0xAA.
inline Bytes nal(std::uint8_t header_byte, std::size_t body = 3) {
    Bytes out{0, 0, 0, 1, header_byte};
    out.insert(out.end(), body, 0xAA);
    return out;
}

inline Bytes message(MessageType type, const Bytes& payload, std::uint16_t flags = 0,
                     std::uint64_t sequence = 0, std::uint64_t pts_us = 0, std::uint64_t extra = 0) {
    WireHeader header;
    header.type = static_cast<std::uint8_t>(type);
    header.flags = flags;
    header.sequence = sequence;
    header.pts_us = pts_us;
    header.extra = extra;
    return encode_wire_message(header, payload);
}

// A valid stream_config payload for a width x height stream at 30/1 with a minimal SPS and PPS.
inline Bytes stream_config_payload(std::uint16_t width = 1920, std::uint16_t height = 1080) {
    const Bytes parameter_sets = concat({nal(0x67), nal(0x68)});
    Bytes out{'H', '2', '6', '4'};
    append_be<std::uint16_t>(out, width);
    append_be<std::uint16_t>(out, height);
    append_be<std::uint32_t>(out, 30);
    append_be<std::uint32_t>(out, 1);
    append_be<std::uint32_t>(out, 8000000);
    append_be<std::uint32_t>(out, 1000000);
    out.push_back(0);
    out.push_back(0);
    append_be<std::uint16_t>(out, static_cast<std::uint16_t>(parameter_sets.size()));
    out.insert(out.end(), parameter_sets.begin(), parameter_sets.end());
    return out;
}

// Decoded form of a message, as the receive buffer hands it to the receiver core.
inline WireMessage wire(MessageType type, Bytes payload, std::uint16_t flags = 0, std::uint64_t sequence = 0,
                        std::uint64_t pts_us = 0, std::uint64_t extra = 0) {
    WireMessage m;
    m.header.type = static_cast<std::uint8_t>(type);
    m.header.flags = flags;
    m.header.payload_length = static_cast<std::uint32_t>(payload.size());
    m.header.sequence = sequence;
    m.header.pts_us = pts_us;
    m.header.extra = extra;
    m.payload = std::move(payload);
    return m;
}

inline WireMessage config_message(std::uint64_t extra = 0) {
    return wire(MessageType::stream_config, stream_config_payload(), 0, 0, 0, extra);
}

// A keyframe (SPS, PPS, IDR) or an ordinary frame (one slice) with the given sequence and pts.
inline WireMessage access_unit_message(std::uint64_t sequence, bool keyframe, std::uint64_t pts_us = 0,
                                       std::size_t slice_bytes = 3) {
    Bytes payload =
        keyframe ? concat({nal(0x67), nal(0x68), nal(0x65, slice_bytes)}) : nal(0x41, slice_bytes);
    return wire(MessageType::access_unit, std::move(payload), keyframe ? kKeyframeFlag : 0, sequence, pts_us,
                pts_us + 1000);
}

}  // namespace velmo::core::test
