// The receiver's connection policy, shared by the Windows session and the headless probe:
// session states and their texts, back-off, deadlines, disconnect reasons, and which events
// ask the phone for a keyframe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/receiver_core.h"
#include "core/stream_config.h"

namespace velmo::session {

enum class SessionState : std::uint8_t {
    stopped = 0,
    waiting_for_iphone = 1,
    starting_usb = 2,
    connecting = 3,
    handshake = 4,
    streaming = 5,
    reconnecting = 6,
    error = 7,
};

// Display text of a state ("Unknown" for values outside the enumeration).
std::string_view state_name(SessionState state);

inline constexpr int kFirstReconnectDelayMs = 250;
inline constexpr int kMaxReconnectDelayMs = 3000;
inline constexpr int kReconnectDelayAfterDisconnectMs = 500;
inline constexpr int kPauseAfterDisconnectMs = 250;
inline constexpr int kTunnelRetryMs = 2000;
inline constexpr int kReceiveTimeoutMs = 500;
inline constexpr std::size_t kReceiveChunkBytes = 65536;
inline constexpr std::int64_t kStreamConfigTimeoutNs = 5'000'000'000;
inline constexpr std::int64_t kClockSyncIntervalNs = 5'000'000'000;
// Once configured, a live phone sends something complete at least every 5 s (it answers the
// clock-sync requests); twice that without a complete message and the phone is given up.
inline constexpr std::int64_t kPhoneSilenceLimitNs = 10'000'000'000;
inline constexpr std::size_t kDecodeQueueItems = 4;
inline constexpr std::size_t kDecodeQueueBytes = 33554432;

inline constexpr std::string_view kReasonPhoneClosed = "phone closed the TCP connection";
inline constexpr std::string_view kReasonStreamConfigTimeout = "stream-config handshake timed out";
inline constexpr std::string_view kReasonUnknownDisconnect = "Disconnected; retrying";
// Why the session itself made the queue wait for an IDR ("recovery_started" details).
inline constexpr char kRecoveryNewConnection[] = "new connection; waiting for IDR";
inline constexpr char kRecoveryNewConfiguration[] = "new stream configuration; waiting for IDR";
inline constexpr char kRecoveryRestarted[] = "receiver started; waiting for IDR";
inline constexpr char kRecoveryNoConfiguration[] = "access unit before any stream configuration; waiting for IDR";
inline constexpr char kRecoveryStaleFrame[] = "access unit of an older stream configuration; waiting for IDR";
inline constexpr char kRecoveryDecoderConfiguration[] = "decoder could not be configured; waiting for IDR";
inline constexpr char kRecoveryBoundaryReset[] = "decoder stream-boundary reset failed; waiting for IDR";
inline constexpr char kRecoveryDecodeFailed[] = "decode failed; waiting for IDR";
inline constexpr std::string_view kReasonPhoneSilent = "phone stopped sending for 10 s";
inline constexpr std::string_view kReasonMessageStalled = "phone's message has been arriving for more than 10 s";

// The wait after a failed connection attempt doubles up to 3 s: 250, 500, 1000, 2000, 3000, ...
constexpr int next_reconnect_delay_ms(int delay_ms) {
    return std::min(2 * delay_ms, kMaxReconnectDelayMs);
}

// iproxy never exits for a missing Apple service, an unplugged phone or a wrong UDID: it accepts
// each connection and closes it at once. So many closes in a row before the phone's first
// message, over at least this long, mean the tunnel leads nowhere: it is stopped, and discovery
// runs again (which then says there is no phone, or finds a new one).
inline constexpr int kSilentClosesBeforeRediscovery = 5;
inline constexpr std::int64_t kSilentClosesSpanNs = 5'000'000'000;

class SilentCloseWatch {
public:
    // A connection on which the phone said something: the count starts again.
    void phone_spoke() { closes_ = 0; }
    // A connection that closed before the phone's first message, at now_ns (steady clock). True
    // when the tunnel should be given up; the count then starts again.
    bool closed_silently(std::int64_t now_ns);
    int closes() const { return closes_; }

private:
    int closes_ = 0;
    std::int64_t first_ns_ = 0;
};

// Stream configured and recovery started both make the phone send an IDR next.
constexpr bool event_requests_keyframe(core::ReceiverEvent::Kind kind) {
    return kind == core::ReceiverEvent::Kind::stream_configured ||
           kind == core::ReceiverEvent::Kind::recovery_started;
}

// A new configuration needs a new decoder unless only rotation or mirroring changed.
bool needs_decoder_rebuild(const std::optional<core::StreamConfig>& previous, const core::StreamConfig& next);

}  // namespace velmo::session
