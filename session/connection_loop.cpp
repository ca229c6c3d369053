#include "session/connection_loop.h"

#include "diagnostics/repeat_limiter.h"

#include <algorithm>
#include <vector>

#include "core/pc_clock.h"
#include "session/stream_connection.h"

namespace velmo::session {

std::int64_t ConnectionLoopHost::steady_ns() {
    return core::steady_clock_ns();
}

std::uint64_t ConnectionLoopHost::monotonic_us() {
    return core::monotonic_us();
}

TunnelStart ConnectionLoopHost::start_tunnel(std::string& error) {
    error.clear();
    return TunnelStart::started;
}

SessionState tunnel_failure_state(TunnelStart failure) {
    return failure == TunnelStart::no_device ? SessionState::waiting_for_iphone : SessionState::error;
}

namespace {

std::string_view receive_name(LoopConnection::Receive result) {
    switch (result) {
        case LoopConnection::Receive::data:
            return "data";
        case LoopConnection::Receive::timeout:
            return "timeout";
        case LoopConnection::Receive::closed:
            return "closed";
        case LoopConnection::Receive::error:
            break;
    }
    return "error";
}

// The receive that was waiting when the stop came: whether shutting the socket woke it
// ("timeout" means it waited out its 500 ms), how long after the stop it returned, and how long
// the phone had been silent by then. Whether a shutdown wakes a blocked poll is the platform's
// business, so the log says what it did.
void log_receive_stopped(ConnectionLoopHost& host, LoopConnection::Receive result, std::int64_t last_data_ns) {
    const std::int64_t stop_ns = host.stop_requested_ns();
    if (stop_ns == 0) return;
    const std::int64_t now = host.steady_ns();
    const auto ms = [](std::int64_t ns) { return std::to_string(std::max<std::int64_t>(ns, 0) / 1'000'000); };
    const std::string woke = ms(now - stop_ns);
    const std::string silent = ms(stop_ns - last_data_ns);
    const std::string wait = std::to_string(kReceiveTimeoutMs);
    const LogField fields[] = {
        {"result", receive_name(result)}, {"woke_ms", woke}, {"silent_ms", silent}, {"receive_wait_ms", wait}};
    host.log("info", "receive_stopped", fields);
}

// One connection from the handshake to its end; the reason is "" only when stop ended it.
// spoke is set when the phone sent at least one message the core accepted.
std::string run_connection(ConnectionLoopHost& host, LoopConnection& connection, core::ReceiverCore& core,
                           ClockSync& clock, std::atomic<bool>& keyframe_request_pending, bool& spoke) {
    StreamConnection::Hooks hooks;
    hooks.send = [&connection](std::span<const std::uint8_t> bytes, std::string& error) {
        return connection.send_all(bytes, error);
    };
    hooks.clock_sample_rejected = [&host] {
        const LogField fields[] = {{"reason", "implausible RTT"}};
        host.log("warning", "clock_sample_rejected", fields);
    };
    hooks.message_handled = [&host](const core::WireHeader& header, std::int64_t recv_ns,
                                    std::int64_t done_ns) { host.message_handled(header, recv_ns, done_ns); };
    hooks.steady_ns = [&host] { return host.steady_ns(); };
    hooks.monotonic_us = [&host] { return host.monotonic_us(); };
    StreamConnection stream(core, clock, keyframe_request_pending, std::move(hooks));

    std::string reason;
    if (!stream.begin(reason)) {
        const LogField fields[] = {{"error", reason}};
        host.log("warning", "handshake_send_failed", fields);
        return reason;
    }
    std::vector<std::uint8_t> chunk(kReceiveChunkBytes);
    std::int64_t last_data_ns = host.steady_ns();  // silence counts from the handshake
    while (!host.stop_requested()) {
        std::size_t received = 0;
        std::string error;
        const auto result =
            connection.receive(std::span(chunk.data(), stream.receive_room()), received, error);
        if (host.stop_requested()) log_receive_stopped(host, result, last_data_ns);
        if (result == LoopConnection::Receive::closed) {
            reason = kReasonPhoneClosed;
            break;
        }
        if (result == LoopConnection::Receive::error) {
            reason = error;
            break;
        }
        if (result == LoopConnection::Receive::data) {
            const std::int64_t recv_ns = host.steady_ns();
            last_data_ns = recv_ns;
            host.count_socket_bytes(received);
            const bool ok = stream.receive(std::span(chunk.data(), received), recv_ns, reason);
            spoke = spoke || stream.messages_handled() > 0;
            if (!ok) break;
        }
        if (!stream.periodic_checks(reason)) break;
    }
    return reason;
}

}  // namespace

void run_connection_loop(ConnectionLoopHost& host, core::ReceiverCore& core, ClockSync& clock,
                         std::atomic<bool>& keyframe_request_pending,
                         const ConnectionLoopSettings& settings) {
    int delay_ms = kFirstReconnectDelayMs;
    SilentCloseWatch silent_closes;
    // A tunnel that cannot start (another program on the port makes iproxy exit at once) says
    // why in the log too, not only in the status: one record per cause, repeats folded.
    RepeatLimiter tunnel_failures;
    const std::string target = "Connecting to 127.0.0.1:" + std::to_string(settings.local_port);
    while (!host.stop_requested()) {
        if (host.tunnel_needed()) {
            host.set_state(SessionState::starting_usb, "Starting iproxy USB tunnel");
            std::string error;
            if (const TunnelStart started = host.start_tunnel(error); started != TunnelStart::started) {
                // The back-off of connection attempts is not the tunnel's business.
                host.set_state(tunnel_failure_state(started), error);
                if (started == TunnelStart::failed && tunnel_failures.should_log(error, host.steady_ns())) {
                    const LogField fields[] = {{"reason", error}};
                    host.log("warning", "tunnel_start_failed", fields);
                }
                if (host.wait_for_stop(kTunnelRetryMs)) return;
                continue;
            }
        }

        host.set_state(host.reconnects() > 0 ? SessionState::reconnecting : SessionState::connecting, target);
        std::string error;
        std::unique_ptr<LoopConnection> connection = host.connect(error);
        if (!connection) {
            host.set_state(SessionState::reconnecting, error);
            if (host.wait_for_stop(delay_ms)) return;
            delay_ms = next_reconnect_delay_ms(delay_ms);
            continue;
        }
        if (!host.attach(*connection)) {
            // Stop came while connecting: no handshake on its behalf.
            connection->shutdown_both();
            return;
        }
        core.reset();
        clock.reset();
        host.connection_began();
        host.set_state(SessionState::handshake, "Connected; waiting for stream config");
        const LogField connected[] = {{"host", "127.0.0.1"}};
        host.log("info", "tcp_connected", connected);

        bool spoke = false;
        const std::string reason =
            run_connection(host, *connection, core, clock, keyframe_request_pending, spoke);

        host.detach(*connection);
        connection->shutdown_both();
        connection.reset();
        host.connection_ended(reason);
        if (host.stop_requested()) return;
        host.count_reconnect();
        host.stream_lost();
        host.set_state(SessionState::reconnecting,
                       reason.empty() ? std::string(kReasonUnknownDisconnect) : reason);
        const LogField disconnected[] = {{"reason", reason.empty() ? std::string_view("unknown") : reason}};
        host.log("warning", "tcp_disconnected", disconnected);
        if (!spoke) {
            // Accepted and closed without a word (a tunnel with the app closed behind it): a
            // failed attempt, so the back-off keeps growing instead of cycling 4 times a second.
            if (host.tunnel_used() && silent_closes.closed_silently(host.steady_ns())) {
                const std::string closes = std::to_string(kSilentClosesBeforeRediscovery);
                const LogField fields[] = {
                    {"reason", "connections through the tunnel keep closing before the phone's first message"},
                    {"closes", closes}};
                host.log("warning", "iproxy_stopped", fields);
                host.stop_tunnel();
            }
            if (host.wait_for_stop(delay_ms)) return;
            delay_ms = next_reconnect_delay_ms(delay_ms);
            continue;
        }
        silent_closes.phone_spoke();
        if (host.wait_for_stop(kPauseAfterDisconnectMs)) return;
        delay_ms = kReconnectDelayAfterDisconnectMs;
    }
}

}  // namespace velmo::session
