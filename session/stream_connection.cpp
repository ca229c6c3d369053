#include "session/stream_connection.h"

#include <algorithm>

#include "session/connection_policy.h"
#include "core/pc_clock.h"

namespace velmo::session {

StreamConnection::StreamConnection(core::ReceiverCore& core, ClockSync& clock,
                                   std::atomic<bool>& keyframe_request_pending, Hooks hooks)
    : core_(core),
      clock_(clock),
      keyframe_request_pending_(keyframe_request_pending),
      hooks_(std::move(hooks)) {
    // Filled in here so that the other methods can call both clocks without testing them.
    if (!hooks_.steady_ns) hooks_.steady_ns = core::steady_clock_ns;
    if (!hooks_.monotonic_us) hooks_.monotonic_us = core::monotonic_us;
}

bool StreamConnection::send(std::span<const std::uint8_t> bytes, std::string& reason) {
    if (bytes.empty()) return true;
    return hooks_.send(bytes, reason);
}

bool StreamConnection::send_clock_sync_request(std::string& reason) {
    const std::uint64_t t = hooks_.monotonic_us();
    // Recorded before sending, so the estimator knows the request before its answer can arrive.
    clock_.record_request(t);
    return send(core::make_clock_sync_request(t), reason);
}

bool StreamConnection::begin(std::string& reason) {
    reason.clear();
    if (!send(core::make_hello_message(), reason) || !send(core::make_keyframe_request(), reason) ||
        !send_clock_sync_request(reason)) {
        return false;
    }
    const std::int64_t now = hooks_.steady_ns();
    stream_config_deadline_ns_ = now + kStreamConfigTimeoutNs;
    next_clock_sync_ns_ = now + kClockSyncIntervalNs;
    last_message_ns_ = now;
    return true;
}

bool StreamConnection::receive(std::span<const std::uint8_t> bytes, std::int64_t recv_ns,
                               std::string& reason) {
    reason.clear();
    if (!buffer_.append(bytes, reason)) return false;
    for (;;) {
        std::optional<core::WireMessage> message = buffer_.next_message(reason);
        if (!message) return reason.empty();
        const std::int64_t t_ns = hooks_.steady_ns();
        const std::uint64_t t_us = hooks_.monotonic_us();
        last_message_ns_ = t_ns;
        if (message->header.type == static_cast<std::uint8_t>(core::MessageType::clock_sync_response)) {
            core::ClockSample sample;
            std::string ignored;  // a malformed sample is the core's to reject
            if (core::parse_clock_sample(message->payload, sample, ignored) &&
                !clock_.add_sample(sample, t_us) && hooks_.clock_sample_rejected) {
                hooks_.clock_sample_rejected();
            }
        }
        const core::WireHeader header = message->header;
        if (!core_.handle_message(std::move(*message), t_ns, t_us, reason)) return false;
        ++messages_handled_;
        if (hooks_.message_handled) hooks_.message_handled(header, recv_ns, hooks_.steady_ns());
        if (keyframe_request_pending_.exchange(false) && !send(core::make_keyframe_request(), reason))
            return false;
    }
}

std::size_t StreamConnection::receive_room() const {
    return std::min(kReceiveChunkBytes, buffer_.room());
}

bool StreamConnection::periodic_checks(std::string& reason) {
    reason.clear();
    const std::int64_t now = hooks_.steady_ns();
    if (now >= next_clock_sync_ns_) {
        if (!send_clock_sync_request(reason)) return false;
        next_clock_sync_ns_ = hooks_.steady_ns() + kClockSyncIntervalNs;
    }
    if (!core_.current_stream_config()) {
        if (now < stream_config_deadline_ns_) return true;
        reason = kReasonStreamConfigTimeout;
        return false;
    }
    if (now - last_message_ns_ >= kPhoneSilenceLimitNs) {
        reason = buffer_.unconsumed() > 0 ? kReasonMessageStalled : kReasonPhoneSilent;
        return false;
    }
    return true;
}

}  // namespace velmo::session
