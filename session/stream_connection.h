// One TCP connection's worth of the receiver protocol, without the socket: the handshake, the
// receive path from bytes to the receiver core (with clock samples for the estimator), pending
// keyframe requests and the periodic checks. The Windows session and the probe drive it from
// their own socket loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/receiver_core.h"
#include "core/wire_receive_buffer.h"
#include "session/clock_sync.h"

namespace velmo::session {

class StreamConnection {
public:
    struct Hooks {
        // Sends bytes on the connection; false with the error text on failure. Required.
        std::function<bool(std::span<const std::uint8_t>, std::string&)> send;
        // The estimator refused a well-formed clock sample (logged as "clock_sample_rejected").
        std::function<void()> clock_sample_rejected;
        // After each message the core accepted: recv_ns is when the bytes that completed it
        // were received, done_ns when the core had finished with it (steady clock).
        std::function<void(const core::WireHeader&, std::int64_t recv_ns, std::int64_t done_ns)>
            message_handled;
        // Clocks; the PC clocks unless a test substitutes them.
        std::function<std::int64_t()> steady_ns;
        std::function<std::uint64_t()> monotonic_us;
    };

    // The caller resets the core and the estimator for the new connection before begin().
    StreamConnection(core::ReceiverCore& core, ClockSync& clock, std::atomic<bool>& keyframe_request_pending,
                     Hooks hooks);

    // Sends hello, keyframe request and clock-sync request, in this order, and starts the
    // stream-configuration and clock-sync timers. False with the send error.
    bool begin(std::string& reason);

    // Received bytes; recv_ns is the steady clock when the receive returned. False with the
    // disconnect reason (buffer, framing, protocol or send error).
    bool receive(std::span<const std::uint8_t> bytes, std::int64_t recv_ns, std::string& reason);

    // How many bytes the next receive may take: 64 KiB, or less when the buffer is nearly full.
    // A loop that never reads more cannot trip the buffer limit on a valid stream (a largest
    // message followed at once by the next one).
    std::size_t receive_room() const;

    // After every receive or receive time-out: the 5 s clock-sync request, the stream
    // configuration deadline and, once configured, the 10 s limit on a phone that sends nothing
    // complete (silent, or one message dripping in). False with the disconnect reason.
    bool periodic_checks(std::string& reason);

    // Complete messages the core accepted on this connection.
    std::uint64_t messages_handled() const { return messages_handled_; }

private:
    bool send(std::span<const std::uint8_t> bytes, std::string& reason);
    bool send_clock_sync_request(std::string& reason);

    core::ReceiverCore& core_;
    ClockSync& clock_;
    std::atomic<bool>& keyframe_request_pending_;
    Hooks hooks_;
    core::WireReceiveBuffer buffer_;
    std::int64_t stream_config_deadline_ns_ = 0;
    std::int64_t next_clock_sync_ns_ = 0;
    std::int64_t last_message_ns_ = 0;  // when the last complete message arrived (or begin)
    std::uint64_t messages_handled_ = 0;
};

}  // namespace velmo::session
