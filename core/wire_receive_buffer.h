// Turns the TCP byte stream back into messages, holding at most `limit` unconsumed bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/wire_message.h"

namespace velmo::core {

// One 16 MiB payload plus its header.
inline constexpr std::size_t kWireReceiveLimit = kMaxWirePayload + kWireHeaderSize;

class WireReceiveBuffer {
public:
    // limit: most unconsumed bytes held at once; values below one header are raised to 40.
    explicit WireReceiveBuffer(std::size_t limit = kWireReceiveLimit);

    // Stores received bytes. Fails with "wire receive buffer limit exceeded" (storing nothing)
    // when the unconsumed bytes would exceed the limit.
    bool append(std::span<const std::uint8_t> bytes, std::string& error);

    // Extracts the next complete message. Nothing with an empty error means more bytes are
    // needed; nothing with an error means the stream is unusable (the bad bytes stay).
    std::optional<WireMessage> next_message(std::string& error);

    std::size_t unconsumed() const { return bytes_.size() - read_offset_; }
    // Bytes that can still be appended. A reader that receives at most this many never trips
    // the limit on a valid stream: when it is 0, a complete largest message is waiting.
    std::size_t room() const { return limit_ - unconsumed(); }
    std::size_t limit() const { return limit_; }
    std::size_t capacity() const { return bytes_.capacity(); }

private:
    void compact();

    std::vector<std::uint8_t> bytes_;
    std::size_t read_offset_ = 0;  // bytes before it are consumed
    std::size_t limit_;
};

}  // namespace velmo::core
