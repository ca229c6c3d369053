// The receiver session's bookkeeping without Winsock, tunnel or log file: the status lock and
// what it guards (state and message, the last stream configuration, decoder_epoch, the
// configuration generation, the latency breakdown), the per-connection reset, the handling of
// receiver events, the counters and the status snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decode_queue.h"
#include "core/receiver_core.h"
#include "core/stream_config.h"
#include "diagnostics/log_record.h"
#include "diagnostics/record_budget.h"
#include "session/connection_policy.h"
#include "session/recovery_records.h"

namespace velmo::session {

// The age of the last presented picture and its stages; written by the decoder thread.
struct LatencyBreakdown {
    double e2e_ms = 0;
    double clock_uncertainty_ms = 0;
    bool e2e_clock_synchronised = false;
    bool available = false;  // a frame was presented on this connection
    double capture_to_send_ms = 0;
    double sender_to_receive_ms = 0;
    double receive_to_decoder_input_ms = 0;
    double decoder_input_to_output_ms = 0;
    double decoded_to_present_submit_ms = 0;
    std::uint64_t decoder_pending_inputs = 0;
    bool stage_sum_valid = false;
    std::int64_t last_log_ns = 0;  // steady clock of the last "latency_breakdown" record, 0: none
};

inline constexpr std::int64_t kLatencyLogIntervalNs = 1000000000;

struct SessionCounterValues {
    std::uint64_t socket_bytes = 0;
    std::uint64_t decoded_frames = 0;
    std::uint64_t presented_frames = 0;
    std::uint64_t frames_not_presented = 0;
    std::uint64_t reconnects = 0;
};

// Never reset; each has one writer thread (fetch-add) and plain readers.
struct SessionCounters {
    std::atomic<std::uint64_t> socket_bytes{0};
    std::atomic<std::uint64_t> decoded_frames{0};
    std::atomic<std::uint64_t> presented_frames{0};
    std::atomic<std::uint64_t> frames_not_presented{0};
    std::atomic<std::uint64_t> reconnects{0};

    SessionCounterValues values() const;
};

// The snapshot the UI reads: consistent within each group, not across them.
struct SessionStatus {
    SessionState state = SessionState::stopped;
    std::string message = "Stopped";
    std::optional<core::StreamConfig> stream_config;
    LatencyBreakdown latency;
    core::ReceiverCoreStats core;
    core::DecodeQueueStats queue;
    SessionCounterValues counters;
};

// What the decoder thread compares before each unit, copied under the status lock.
struct StreamMode {
    std::optional<core::StreamConfig> config;
    std::uint64_t decoder_epoch = 0;
    std::uint64_t generation = 0;
};

// Where the session's events go: the log and the preview.
class SessionEffects {
public:
    virtual ~SessionEffects() = default;
    virtual void log(std::string_view level, std::string_view event, std::span<const LogField> fields) = 0;
    // Shows the idle colour instead of a stale picture.
    virtual void clear_preview() = 0;
    // The steady clock that the records' budget counts seconds on.
    virtual std::int64_t steady_ns();
};

class SessionBook {
public:
    explicit SessionBook(SessionEffects& effects) : effects_(effects) {}
    SessionBook(const SessionBook&) = delete;
    SessionBook& operator=(const SessionBook&) = delete;

    // Any thread: state and message change together.
    void set_state(SessionState state, std::string message);
    std::pair<SessionState, std::string> state() const;
    // Changes the state only while it is still (expected, expected_message); true when it did.
    bool replace_state_if(SessionState expected, const std::string& expected_message, SessionState state,
                          std::string message);

    // Connection thread, at every new connection: forgets the last configuration, starts a new
    // decoder epoch and clears the latency flags.
    void reset_for_connection();

    // Connection thread, from the receiver core's sink (inside handle_message). Its records, one
    // per message of the phone's, pass a budget per event and second (a flooding phone costs
    // ten records a second); the count left out rides on the event's next record, or
    // flush_omitted_records writes it.
    void on_receiver_event(const core::ReceiverEvent& event, const core::ReceiverCore& core);
    // Connection thread, when a connection ends: "log_records_omitted" for every event whose
    // records the budget left out since its last record.
    void flush_omitted_records();

    // Connection or decoder thread: the session made the queue wait for an IDR, for reason
    // (logged as "recovery_started" unless one is pending; repeats are limited).
    void recovery_begun(const std::string& reason);
    // Decoder thread: a picture reached the preview.
    void picture_shown();

    // Decoder thread.
    StreamMode stream_mode() const;
    // Anyone who wants the phone to send an IDR; the connection thread sends the request.
    void request_keyframe() { keyframe_request_pending.store(true); }

    // Decoder thread, for every presented picture: stores its breakdown (keeping the time of the
    // last record) and says whether it writes the "latency_breakdown" record: the first of a
    // connection does, then one at least a second after the last.
    bool store_latency(const LatencyBreakdown& breakdown, std::int64_t t_present_ns);

    // UI thread.
    SessionStatus status(const core::ReceiverCore& core, const core::DecodeQueue& queue) const;

    SessionCounters counters;
    std::atomic<bool> keyframe_request_pending{false};

private:
    SessionEffects& effects_;
    mutable std::mutex status_mutex_;             // the status lock; the core's lock may be taken inside it
    SessionState state_ = SessionState::stopped;  // guarded by status_mutex_
    std::string message_ = "Stopped";             // guarded by status_mutex_
    std::optional<core::StreamConfig> last_config_;  // guarded by status_mutex_
    std::uint64_t decoder_epoch_ = 0;                // guarded by status_mutex_
    std::uint64_t config_generation_ = 0;            // guarded by status_mutex_
    LatencyBreakdown latency_;                       // guarded by status_mutex_
    std::mutex recovery_mutex_;                      // taken alone, never while logging
    RecoveryRecords recoveries_;                     // guarded by recovery_mutex_

    std::mutex budget_mutex_;                        // taken alone, never while logging
    std::map<std::string, RecordBudget, std::less<>> budgets_;  // by event; guarded by budget_mutex_

    void log_recovery(const std::optional<RecoveryRecords::Record>& record);
    // Asks the recovery book under its lock, then writes what it decided.
    template <class Decide>
    void record_recovery(Decide decide);
    // Writes the record unless the event's budget for this second is spent.
    void log_budgeted(std::string_view level, std::string_view event, std::span<const LogField> fields);
};

// The log event name of a receiver event kind.
std::string_view receiver_event_name(core::ReceiverEvent::Kind kind);

// The "stream_mode_configured" record's fields, in order.
std::vector<std::pair<std::string, std::string>> stream_mode_configured_fields(
    const core::StreamConfig& config, bool decoder_rebuilt);

// Valid UTF-8: every byte that does not belong to a well-formed sequence becomes U+FFFD.
std::string repair_utf8(std::string_view text);

}  // namespace velmo::session
