// Small builders for wire bytes shared by the core tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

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

}  // namespace velmo::core::test
