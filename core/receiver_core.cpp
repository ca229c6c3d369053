/*
 * Checks each phone message and turns accepted access units into pushes on the decode queue. A
 * stream configuration must come first, since each access unit takes its rotation, mirroring and
 * generation from it. Sequence numbers then decide whether continuity holds, and any break makes
 * the queue wait for a keyframe. mutex_ is released before every queue call and every event, so
 * the sink can call the accessors without deadlock.
 */
#include "core/receiver_core.h"

#include "core/annex_b.h"

namespace velmo::core {

std::string idr_cadence_warning_text(std::uint64_t tolerance_us) {
    // Whole seconds, then the microseconds without trailing zeros: 1.5, 2, 0.25, 1.000001.
    std::string seconds = std::to_string(tolerance_us / 1000000);
    std::uint64_t fraction = tolerance_us % 1000000;
    if (fraction != 0) {
        std::string digits = std::to_string(fraction);
        // Padding to six digits keeps the place value: a remainder of 1 becomes 000001, while
        // 500000 is trimmed to 5, giving 1.5 for 1500000. The remainder is non-zero, so the
        // trimming stops at a digit.
        digits.insert(0, 6 - digits.size(), '0');
        while (digits.back() == '0') digits.pop_back();
        seconds += '.' + digits;
    }
    return "IDR cadence exceeded configured " + seconds + " second tolerance";
}

ReceiverCore::ReceiverCore(DecodeQueue& queue, EventSink sink, std::uint64_t idr_cadence_tolerance_us)
    : queue_(queue), sink_(std::move(sink)), idr_cadence_tolerance_us_(idr_cadence_tolerance_us) {}

void ReceiverCore::emit(ReceiverEvent::Kind kind, std::string message) const {
    // Calling an empty std::function would throw.
    if (sink_) sink_(ReceiverEvent{kind, std::move(message)});
}

bool ReceiverCore::handle_message(WireMessage message, std::int64_t received_ns,
                                  std::uint64_t receive_time_us, std::string& error) {
    error.clear();
    {
        std::lock_guard lock(mutex_);
        // Counted before any check, so refused messages are included.
        stats_.bytes_received += kWireHeaderSize + message.payload.size();
    }
    switch (static_cast<MessageType>(message.header.type)) {
        case MessageType::stream_config:
            return handle_stream_config(message, error);
        case MessageType::access_unit:
            return handle_access_unit(std::move(message), received_ns, receive_time_us, error);
        case MessageType::clock_sync_response: {
            // The sample itself is taken by the connection loop; here it is only checked.
            ClockSample sample;
            if (!parse_clock_sample(message.payload, sample, error)) return false;
            emit(ReceiverEvent::Kind::clock_sync, "clock sample received");
            return true;
        }
        case MessageType::remote_error:
            if (message.payload.size() > kMaxRemoteErrorText) {
                error = "remote error text exceeds 4096 bytes";
                return false;
            }
            emit(ReceiverEvent::Kind::phone_error,
                 std::string(message.payload.begin(), message.payload.end()));
            return true;
        default:
            error = "unexpected phone-to-PC message type";
            return false;
    }
}

// Both checks run before anything is stored, so a refused configuration leaves the old one and the
// queue as they were.
bool ReceiverCore::handle_stream_config(const WireMessage& message, std::string& error) {
    StreamConfig config;
    if (!parse_stream_config(message.payload, message.header.extra, config, error)) return false;
    if (!validate_parameter_sets(config.parameter_sets, error)) return false;
    std::string description = describe_stream_config(config);
    {
        std::lock_guard lock(mutex_);
        stream_config_ = std::move(config);
        // Raised under the same lock as the swap, so a unit never pairs one configuration's
        // rotation with another's generation. reset leaves it alone, so the numbers keep rising
        // across connections.
        ++config_generation_;
    }
    // Even an identical configuration restarts decoding at the next IDR.
    queue_.discard_until_idr();
    emit(ReceiverEvent::Kind::stream_configured, std::move(description));
    return true;
}

bool ReceiverCore::handle_access_unit(WireMessage message, std::int64_t received_ns,
                                      std::uint64_t receive_time_us, std::string& error) {
    // Stays valid to the end, as only the payload is moved out of message.
    const WireHeader& header = message.header;
    const bool keyframe = (header.flags & kKeyframeFlag) != 0;
    AccessUnit unit;
    {
        std::lock_guard lock(mutex_);
        if (!stream_config_) {
            error = "access unit arrived before stream config";
            return false;
        }
        unit.rotation = stream_config_->rotation_quarter_turns;
        unit.mirrored = stream_config_->mirror_horizontal;
        unit.config_generation = config_generation_;
    }

    AnnexBScan scan;
    if (!validate_access_unit(message.payload, keyframe, scan, error)) {
        std::lock_guard lock(mutex_);
        ++stats_.invalid_access_units;
        return false;
    }

    const std::uint64_t s = header.sequence;
    // With 8 expected, a 7 is thrown away and 8 stays expected, so the stream can carry on in
    // order. The result is true, which keeps the connection, and the unit is not counted in
    // access_units.
    if (expected_sequence_ && s < *expected_sequence_) {
        {
            std::lock_guard lock(mutex_);
            ++stats_.reordered_or_duplicate;
        }
        queue_.discard_until_idr();
        emit(ReceiverEvent::Kind::recovery_started, "reordered or duplicate access unit; waiting for IDR");
        return true;
    }
    if (expected_sequence_ && s > *expected_sequence_) {
        // With 8 expected, an 11 gives a gap of 3 and makes 12 the next expected.
        const std::uint64_t gap = s - *expected_sequence_;
        expected_sequence_ = s + 1;
        {
            std::lock_guard lock(mutex_);
            ++stats_.sequence_gaps;
            stats_.missing_access_units += gap;
        }
        queue_.discard_until_idr();
        emit(ReceiverEvent::Kind::recovery_started,
             "sequence gap of " + std::to_string(gap) + "; waiting for IDR");
        // The unit itself goes on: the queue keeps it only if it is a keyframe.
    } else {
        // The first unit after a reset is accepted with any number.
        expected_sequence_ = s + 1;
    }

    bool cadence_exceeded = false;
    if (keyframe) {
        std::lock_guard lock(mutex_);
        // The >= test keeps the unsigned subtraction from wrapping when capture time goes back.
        // From 1000000 to 2600000 is 1600000, which is over a tolerance of 1500000; a gap of
        // exactly 1500000 gives no warning.
        if (last_idr_pts_ && header.pts_us >= *last_idr_pts_ &&
            header.pts_us - *last_idr_pts_ > idr_cadence_tolerance_us_) {
            ++stats_.idr_cadence_warnings;
            cadence_exceeded = true;
        }
        last_idr_pts_ = header.pts_us;
    }
    if (cadence_exceeded) {
        emit(ReceiverEvent::Kind::receiver_warning, idr_cadence_warning_text(idr_cadence_tolerance_us_));
    }

    unit.timing.sequence = s;
    unit.timing.pts_us = header.pts_us;
    unit.timing.send_time_us = header.extra;
    unit.timing.receive_time_us = receive_time_us;
    unit.keyframe = keyframe;
    unit.payload = std::move(message.payload);
    unit.timing.received_ns = received_ns;
    const PushResult result = queue_.push(std::move(unit));

    {
        std::lock_guard lock(mutex_);
        // Counts units that passed the checks above, even if the queue then refused them.
        ++stats_.access_units;
        if (keyframe) ++stats_.keyframes;
    }
    switch (result) {
        // Also follows the first keyframe after a reset, or one that finds the queue full, so
        // recovery_started need not have come before it.
        case PushResult::resumed_at_idr:
            emit(ReceiverEvent::Kind::recovery_completed, "decoder continuity restored at IDR");
            break;
        case PushResult::overflow:
        case PushResult::oversized:
            emit(ReceiverEvent::Kind::recovery_started,
                 "bounded decode queue overflow; dropped through next IDR");
            break;
        case PushResult::closed:
            error = "decode queue is closed";
            return false;
        case PushResult::queued:
        case PushResult::dropped_waiting_for_idr:
            break;
    }
    return true;
}

// The queue is reopened last, once the old sequence and configuration are gone. Access units are
// then refused until a new configuration arrives. The statistics carry on.
void ReceiverCore::reset() {
    expected_sequence_.reset();
    {
        std::lock_guard lock(mutex_);
        stream_config_.reset();
        last_idr_pts_.reset();
    }
    queue_.reopen();
}

ReceiverCoreStats ReceiverCore::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

// Returns a copy, so later messages do not change what the caller holds.
std::optional<StreamConfig> ReceiverCore::current_stream_config() const {
    std::lock_guard lock(mutex_);
    return stream_config_;
}

std::uint64_t ReceiverCore::config_generation() const {
    std::lock_guard lock(mutex_);
    return config_generation_;
}

}  // namespace velmo::core
