// The platform-neutral heart of the receiver: dispatches the phone's messages, owns the
// current stream configuration, checks sequencing and keyframe cadence, and feeds the
// decode queue. Whenever continuity is lost, the queue discards until the next IDR.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/decode_queue.h"
#include "core/stream_config.h"
#include "core/wire_message.h"

namespace velmo::core {

// The session passes this tolerance between keyframes.
inline constexpr std::uint64_t kIdrCadenceToleranceUs = 1500000;

// The receiver warning for a keyframe gap beyond the tolerance, which the text names in seconds
// ("IDR cadence exceeded configured 1.5 second tolerance" for the session's 1.5 s).
std::string idr_cadence_warning_text(std::uint64_t tolerance_us);

struct ReceiverEvent {
    enum class Kind : std::uint8_t {
        stream_configured = 0,
        recovery_started = 1,
        recovery_completed = 2,
        receiver_warning = 3,
        phone_error = 4,
        clock_sync = 5,
    };
    Kind kind = Kind::stream_configured;
    std::string message;  // UTF-8
};

// Counters since construction; never reset.
struct ReceiverCoreStats {
    std::uint64_t bytes_received = 0;  // 40 + payload of every message handled
    std::uint64_t access_units = 0;    // passed validation and sequencing
    std::uint64_t keyframes = 0;
    std::uint64_t sequence_gaps = 0;
    std::uint64_t missing_access_units = 0;
    std::uint64_t reordered_or_duplicate = 0;
    std::uint64_t invalid_access_units = 0;
    std::uint64_t idr_cadence_warnings = 0;
};

class ReceiverCore {
public:
    // The sink is called with no lock held and may call back into the const accessors.
    // An empty sink drops events.
    using EventSink = std::function<void(const ReceiverEvent&)>;

    ReceiverCore(DecodeQueue& queue, EventSink sink, std::uint64_t idr_cadence_tolerance_us);

    // Connection thread only. received_ns: steady clock; receive_time_us: monotonic_us(), both
    // taken when the message was handed over. False only for protocol errors (error set); the
    // connection must then be dropped.
    bool handle_message(WireMessage message, std::int64_t received_ns, std::uint64_t receive_time_us,
                        std::string& error);

    // Connection thread, at each new connection: forgets sequencing, configuration and the
    // last IDR time, and reopens the queue.
    void reset();

    // Any thread.
    ReceiverCoreStats stats() const;
    std::optional<StreamConfig> current_stream_config() const;
    std::uint64_t config_generation() const;

private:
    bool handle_stream_config(const WireMessage& message, std::string& error);
    bool handle_access_unit(WireMessage message, std::int64_t received_ns, std::uint64_t receive_time_us,
                            std::string& error);
    void emit(ReceiverEvent::Kind kind, std::string message) const;

    DecodeQueue& queue_;
    const EventSink sink_;
    const std::uint64_t idr_cadence_tolerance_us_;

    std::optional<std::uint64_t> expected_sequence_;  // connection thread only, no lock

    mutable std::mutex mutex_;
    std::optional<StreamConfig> stream_config_;  // guarded by mutex_
    std::uint64_t config_generation_ = 0;        // guarded by mutex_
    std::optional<std::uint64_t> last_idr_pts_;  // guarded by mutex_
    ReceiverCoreStats stats_;                    // guarded by mutex_
};

}  // namespace velmo::core
