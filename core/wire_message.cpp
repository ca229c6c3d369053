/*
 * Checks and decodes the fixed wire header, and builds whole messages in the same layout. Decoding
 * sees only the header and leaves it to the caller to wait for the payload. The request builders
 * fill in a WireHeader and pass it through encode_wire_message, so the byte layout is written in
 * one place. Reader and writer use matching offsets and must be changed together.
 */
#include "core/wire_message.h"

#include "core/byte_order.h"

namespace velmo::core {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'E', 'L', 'M'};
constexpr std::uint8_t kWireVersion = 1;

}  // namespace

// The span's fixed extent guarantees 40 readable bytes, so no offset below needs a length check.
// The header is written only after the last check, so a failure leaves it unchanged.
bool decode_wire_header(std::span<const std::uint8_t, kWireHeaderSize> bytes, WireHeader& header,
                        std::string& error) {
    error.clear();
    const std::uint8_t* p = bytes.data();
    // The order of these checks decides which text a header with several faults gets.
    if (p[0] != kMagic[0] || p[1] != kMagic[1] || p[2] != kMagic[2] || p[3] != kMagic[3]) {
        error = "wire magic is not VELM";
        return false;
    }
    if (p[4] != kWireVersion) {
        error = "unsupported wire version " + std::to_string(p[4]);
        return false;
    }
    // These bounds mirror the values of MessageType; a new type with a higher number is refused
    // until the upper bound is raised.
    if (p[5] < 1 || p[5] > 7) {
        error = "unknown message type " + std::to_string(p[5]);
        return false;
    }
    const auto header_size = read_be<std::uint16_t>(p + 8);
    if (header_size != kWireHeaderSize) {
        error = "unsupported header size " + std::to_string(header_size);
        return false;
    }
    if (read_be<std::uint16_t>(p + 10) != 0) {
        error = "reserved header bits are non-zero";
        return false;
    }
    const auto flags = read_be<std::uint16_t>(p + 6);
    // The mask clears the keyframe bit and rejects anything left: 0x0001 passes, while 0x0003
    // leaves 0x0002 and fails.
    if ((flags & ~kKeyframeFlag) != 0) {
        error = "unknown header flags";
        return false;
    }
    const auto payload_length = read_be<std::uint32_t>(p + 12);
    // Bounding the length here means a caller can size its payload storage from the header without
    // a hostile or damaged value asking for up to 4 GiB.
    if (payload_length > kMaxWirePayload) {
        error = "payload exceeds 16 MiB safety limit";
        return false;
    }
    header.type = p[5];
    header.flags = flags;
    header.payload_length = payload_length;
    header.sequence = read_be<std::uint64_t>(p + 16);
    header.pts_us = read_be<std::uint64_t>(p + 24);
    header.extra = read_be<std::uint64_t>(p + 32);
    return true;
}

std::vector<std::uint8_t> encode_wire_message(const WireHeader& header,
                                              std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    // An empty result cannot be mistaken for a message, because even one without a payload has 40
    // bytes.
    if (payload.size() > kMaxWirePayload) return out;
    out.reserve(kWireHeaderSize + payload.size());
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(kWireVersion);
    // Type and flags are written as given. A header left at its default type of 0 would encode but
    // be refused by decode_wire_header.
    out.push_back(header.type);
    append_be<std::uint16_t>(out, header.flags);
    append_be<std::uint16_t>(out, static_cast<std::uint16_t>(kWireHeaderSize));
    append_be<std::uint16_t>(out, 0);
    // The size check above makes this narrowing lossless. The header's own payload_length is
    // ignored.
    append_be<std::uint32_t>(out, static_cast<std::uint32_t>(payload.size()));
    append_be<std::uint64_t>(out, header.sequence);
    append_be<std::uint64_t>(out, header.pts_us);
    append_be<std::uint64_t>(out, header.extra);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<std::uint8_t> make_hello_message() {
    static constexpr std::uint8_t kHelloPayload[8] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    WireHeader header;
    header.type = static_cast<std::uint8_t>(MessageType::hello);
    return encode_wire_message(header, kHelloPayload);
}

std::vector<std::uint8_t> make_keyframe_request() {
    WireHeader header;
    header.type = static_cast<std::uint8_t>(MessageType::keyframe_request);
    return encode_wire_message(header, {});
}

// The time travels in the extra word, so the message is a bare header.
std::vector<std::uint8_t> make_clock_sync_request(std::uint64_t pc_time_us) {
    WireHeader header;
    header.type = static_cast<std::uint8_t>(MessageType::clock_sync_request);
    header.extra = pc_time_us;
    return encode_wire_message(header, {});
}

}  // namespace velmo::core
