// The receiver's connection loop, without a socket API or threads of its own: keep trying to
// reach the phone through the loopback port (starting the USB tunnel first when it is used),
// handshake, feed the receiver core, and after every loss of the connection reset what depends
// on the stream and try again with back-off. The Windows session and the headless probe run it
// on their connection threads, each through its own host.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/receiver_core.h"
#include "diagnostics/log_record.h"
#include "session/clock_sync.h"
#include "session/connection_policy.h"

namespace velmo::session {

// How starting the USB tunnel ended: no device is a wait for the phone, not an error.
enum class TunnelStart { started, no_device, failed };

// One TCP connection to the phone.
class LoopConnection {
public:
    enum class Receive { data, timeout, closed, error };

    virtual ~LoopConnection() = default;
    // Waits up to 500 ms for data, then reads at most buffer.size() bytes. timeout means
    // nothing arrived; error fills the error text ("recv failed (...)").
    virtual Receive receive(std::span<std::uint8_t> buffer, std::size_t& received, std::string& error) = 0;
    // Everything or false with the error text ("send failed (...)").
    virtual bool send_all(std::span<const std::uint8_t> bytes, std::string& error) = 0;
    // Any thread: makes the connection unusable so that a blocked receive returns (where the
    // platform wakes it; otherwise the 500 ms wait bounds it).
    virtual void shutdown_both() = 0;
};

// What the loop needs from its owner. Every call comes from the loop's thread except
// stop_requested, which the owner's stop sets from another.
class ConnectionLoopHost {
public:
    virtual ~ConnectionLoopHost() = default;

    virtual bool stop_requested() const = 0;
    // When the stop was asked for, on steady_ns's clock; 0 until then (or when the host does
    // not say).
    virtual std::int64_t stop_requested_ns() const { return 0; }
    // Sleeps up to ms or until stop is requested; true when it was.
    virtual bool wait_for_stop(int ms) = 0;
    // Clocks: the PC clocks unless a test substitutes them.
    virtual std::int64_t steady_ns();
    virtual std::uint64_t monotonic_us();

    // The USB tunnel: whether one is used and not running, and starting it. The kind of a
    // failed start decides the state; its error text is the state's message.
    virtual bool tunnel_needed() { return false; }
    virtual TunnelStart start_tunnel(std::string& error);
    // Whether the connections go through a tunnel of the host's, and ending that tunnel (so that
    // tunnel_needed says so and the next start runs discovery again).
    virtual bool tunnel_used() const { return false; }
    virtual void stop_tunnel() {}

    // Opens a connection to 127.0.0.1:local_port; nothing with the error text.
    virtual std::unique_ptr<LoopConnection> connect(std::string& error) = 0;
    // Stores the connection where stop can shut it down. False when stop was requested in the
    // meantime: the loop then closes it without a handshake.
    virtual bool attach(LoopConnection& connection) = 0;
    // Forgets the stored connection (before it is shut down and closed).
    virtual void detach(LoopConnection& connection) = 0;

    // Effects of the loop's steps.
    virtual void set_state(SessionState state, std::string message) = 0;
    // A new connection: forget everything of the previous stream (the loop has reset the core
    // and the clock estimator) and clear the preview.
    virtual void connection_began() = 0;
    // The connection is closed, with its reason ("" when unknown); called before the loop looks
    // at the stop request, so it sees every connection end.
    virtual void connection_ended(const std::string& reason) { (void)reason; }
    // After a disconnect that is not a stop: the decode queue waits for an IDR and the preview
    // is cleared.
    virtual void stream_lost() = 0;
    virtual void log(std::string_view level, std::string_view event, std::span<const LogField> fields) = 0;
    virtual void count_socket_bytes(std::size_t bytes) = 0;
    virtual std::uint64_t reconnects() const = 0;
    virtual void count_reconnect() = 0;
    // After each message the core accepted (see StreamConnection::Hooks::message_handled).
    virtual void message_handled(const core::WireHeader& header, std::int64_t recv_ns, std::int64_t done_ns) {
        (void)header;
        (void)recv_ns;
        (void)done_ns;
    }
};

struct ConnectionLoopSettings {
    std::uint16_t local_port = 57321;
};

// Runs until stop is requested. The core's event sink belongs to the host.
void run_connection_loop(ConnectionLoopHost& host, core::ReceiverCore& core, ClockSync& clock,
                         std::atomic<bool>& keyframe_request_pending, const ConnectionLoopSettings& settings);

// The state shown for a failed tunnel start: waiting for the phone when no device was found.
SessionState tunnel_failure_state(TunnelStart failure);

}  // namespace velmo::session
