#include "core/wire_receive_buffer.h"

#include <algorithm>

namespace velmo::core {

namespace {

constexpr std::size_t kInitialReservation = 256 * 1024;
constexpr std::size_t kCompactionThreshold = 64 * 1024;

}  // namespace

WireReceiveBuffer::WireReceiveBuffer(std::size_t limit) : limit_(std::max(limit, kWireHeaderSize)) {
    // Capped so that the 16 MiB limit costs no memory up front.
    bytes_.reserve(std::min(limit_, kInitialReservation));
}

void WireReceiveBuffer::compact() {
    const std::size_t n = bytes_.size();
    if (read_offset_ == 0) return;
    if (read_offset_ == n) {
        bytes_.clear();
        read_offset_ = 0;
        return;
    }
    // Shifting costs a copy of everything unconsumed, so only do it once the consumed
    // prefix is large in absolute terms or relative to what is stored.
    if (read_offset_ < kCompactionThreshold && 2 * read_offset_ < n) return;
    std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(read_offset_), bytes_.end(), bytes_.begin());
    bytes_.resize(n - read_offset_);
    read_offset_ = 0;
}

bool WireReceiveBuffer::append(std::span<const std::uint8_t> bytes, std::string& error) {
    error.clear();
    compact();
    if (bytes.size() > limit_ - unconsumed()) {
        error = "wire receive buffer limit exceeded";
        return false;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return true;
}

std::optional<WireMessage> WireReceiveBuffer::next_message(std::string& error) {
    error.clear();
    if (unconsumed() < kWireHeaderSize) return std::nullopt;
    const std::uint8_t* start = bytes_.data() + read_offset_;
    WireMessage message;
    if (!decode_wire_header(std::span<const std::uint8_t, kWireHeaderSize>(start, kWireHeaderSize),
                            message.header, error)) {
        return std::nullopt;
    }
    const std::size_t total = kWireHeaderSize + message.header.payload_length;
    if (unconsumed() < total) return std::nullopt;
    message.payload.assign(start + kWireHeaderSize, start + total);
    read_offset_ += total;
    compact();
    return message;
}

}  // namespace velmo::core
