#include "session/session_book.h"

#include "core/pc_clock.h"

namespace velmo::session {

using Kind = core::ReceiverEvent::Kind;

SessionCounterValues SessionCounters::values() const {
    return {socket_bytes.load(), decoded_frames.load(), presented_frames.load(), frames_not_presented.load(),
            reconnects.load()};
}

void SessionBook::set_state(SessionState state, std::string message) {
    std::lock_guard lock(status_mutex_);
    state_ = state;
    message_ = std::move(message);
}

std::pair<SessionState, std::string> SessionBook::state() const {
    std::lock_guard lock(status_mutex_);
    return {state_, message_};
}

bool SessionBook::replace_state_if(SessionState expected, const std::string& expected_message,
                                   SessionState state, std::string message) {
    std::lock_guard lock(status_mutex_);
    // Comparing and writing under one lock keeps a state set meanwhile by another thread from
    // being overwritten. The text counts too: the same state with a different message returns
    // false and changes nothing.
    if (state_ != expected || message_ != expected_message) return false;
    state_ = state;
    message_ = std::move(message);
    return true;
}

void SessionBook::reset_for_connection() {
    std::lock_guard lock(status_mutex_);
    last_config_.reset();
    // An epoch the decoder thread has not seen yet tells it that what it holds belongs to the
    // previous connection, even if the next configuration turns out identical.
    ++decoder_epoch_;
    // The millisecond values stay as they were; the cleared flags mark them as not belonging to
    // this connection.
    latency_.available = false;
    latency_.stage_sum_valid = false;
    latency_.decoder_pending_inputs = 0;
    // Zero makes store_latency ask for a record at the first picture of the new connection.
    latency_.last_log_ns = 0;
}

std::int64_t SessionEffects::steady_ns() {
    return core::steady_clock_ns();
}

void SessionBook::log_budgeted(std::string_view level, std::string_view event, std::span<const LogField> fields) {
    std::uint64_t omitted = 0;
    {
        std::lock_guard lock(budget_mutex_);
        auto found = budgets_.find(event);
        if (found == budgets_.end()) found = budgets_.emplace(std::string(event), RecordBudget{}).first;
        if (!found->second.admit(effects_.steady_ns())) return;
        omitted = found->second.take_omitted();
    }
    if (omitted == 0) {
        effects_.log(level, event, fields);
        return;
    }
    std::vector<LogField> with_count(fields.begin(), fields.end());
    const std::string count = std::to_string(omitted);
    with_count.push_back({"records_omitted", count});
    effects_.log(level, event, with_count);
}

void SessionBook::flush_omitted_records() {
    std::vector<std::pair<std::string, std::uint64_t>> omitted;
    {
        std::lock_guard lock(budget_mutex_);
        for (auto& [event, budget] : budgets_)
            if (budget.omitted() > 0) omitted.emplace_back(event, budget.take_omitted());
    }
    for (const auto& [event, count] : omitted) {
        const std::string text = std::to_string(count);
        const LogField fields[] = {{"event_omitted", event}, {"count", text}};
        effects_.log("warning", "log_records_omitted", fields);
    }
}

void SessionBook::log_recovery(const std::optional<RecoveryRecords::Record>& record) {
    if (!record) return;
    const std::string omitted = std::to_string(record->omitted);
    const LogField fields[] = {{"detail", record->detail}, {"repeats_omitted", omitted}};
    log_budgeted("info", record->event, std::span(fields, record->omitted > 0 ? 2 : 1));
}

template <class Decide>
void SessionBook::record_recovery(Decide decide) {
    std::optional<RecoveryRecords::Record> record;
    {
        std::lock_guard lock(recovery_mutex_);
        record = decide(recoveries_);
    }
    log_recovery(record);  // after the lock: the log is not written under it
}

void SessionBook::recovery_begun(const std::string& reason) {
    record_recovery([&](RecoveryRecords& r) { return r.session_started(reason); });
}

void SessionBook::picture_shown() {
    std::lock_guard lock(recovery_mutex_);
    recoveries_.picture_shown();
}

StreamMode SessionBook::stream_mode() const {
    std::lock_guard lock(status_mutex_);
    return {last_config_, decoder_epoch_, config_generation_};
}

void SessionBook::on_receiver_event(const core::ReceiverEvent& event, const core::ReceiverCore& core) {
    // The phone's own texts (remote errors) arrive unchecked; the log and the UI need UTF-8.
    const std::string detail = repair_utf8(event.message);
    switch (event.kind) {
        case Kind::stream_configured: {
            std::optional<core::StreamConfig> config;
            bool rebuild = false;
            {
                // Lock order: the status lock, then the core's (the core never calls out under its own).
                std::lock_guard lock(status_mutex_);
                config = core.current_stream_config();
                if (config) {
                    rebuild = needs_decoder_rebuild(last_config_, *config);
                    last_config_ = config;
                    config_generation_ = core.config_generation();
                    if (rebuild) ++decoder_epoch_;
                }
            }
            request_keyframe();
            if (!config) break;  // the core announces only what it holds; nothing to record otherwise
            // The core discarded the queue up to the next IDR for the new configuration.
            recovery_begun(kRecoveryNewConfiguration);
            if (rebuild) effects_.clear_preview();
            set_state(SessionState::streaming, "Streaming");
            const auto owned = stream_mode_configured_fields(*config, rebuild);
            std::vector<LogField> fields;
            for (const auto& [key, value] : owned) fields.push_back({key, value});
            log_budgeted("info", "stream_mode_configured", fields);
            break;
        }
        case Kind::recovery_started: {
            request_keyframe();
            record_recovery([&](RecoveryRecords& r) { return r.core_started(detail); });
            return;
        }
        case Kind::recovery_completed:
            record_recovery([&](RecoveryRecords& r) { return r.completed(detail); });
            return;
        case Kind::phone_error:
            set_state(SessionState::error, detail);
            break;
        case Kind::receiver_warning:
        case Kind::clock_sync:
            break;
    }
    const LogField fields[] = {{"detail", detail}};
    log_budgeted("info", receiver_event_name(event.kind), fields);
}

bool SessionBook::store_latency(const LatencyBreakdown& breakdown, std::int64_t t_present_ns) {
    std::lock_guard lock(status_mutex_);
    // Saved first because the assignment below replaces the whole struct, including last_log_ns.
    const std::int64_t last_log_ns = latency_.last_log_ns;
    latency_ = breakdown;
    latency_.available = true;
    // With a last record at 5000000000 ns, a picture at 5900000000 returns false and keeps that
    // time; one at 6000000000 returns true and becomes the new reference.
    const bool log = last_log_ns == 0 || t_present_ns - last_log_ns >= kLatencyLogIntervalNs;
    latency_.last_log_ns = log ? t_present_ns : last_log_ns;
    return log;
}

SessionStatus SessionBook::status(const core::ReceiverCore& core, const core::DecodeQueue& queue) const {
    SessionStatus status;
    {
        std::lock_guard lock(status_mutex_);
        status.state = state_;
        status.message = message_;
        status.stream_config = last_config_;
        status.latency = latency_;
    }
    // Read after the status lock is released, which keeps the lock short for the other threads.
    status.core = core.stats();
    status.queue = queue.stats();
    status.counters = counters.values();
    return status;
}

std::string_view receiver_event_name(Kind kind) {
    switch (kind) {
        case Kind::stream_configured:
            return "stream_configured";
        case Kind::recovery_started:
            return "recovery_started";
        case Kind::recovery_completed:
            return "recovery_completed";
        case Kind::receiver_warning:
            return "receiver_warning";
        case Kind::phone_error:
            return "phone_error";
        case Kind::clock_sync:
            return "clock_sync";
    }
    return "unknown";
}

std::vector<std::pair<std::string, std::string>> stream_mode_configured_fields(
    const core::StreamConfig& config, bool decoder_rebuilt) {
    // Rotation is reduced to one full turn: 5 quarter turns give 5 % 4 = 1, so "90".
    // decoder_rebuilt selects both decoder fields, and the last three fields are fixed text.
    return {
        {"width", std::to_string(config.width)},
        {"height", std::to_string(config.height)},
        {"fps_numerator", std::to_string(config.fps_numerator)},
        {"fps_denominator", std::to_string(config.fps_denominator)},
        {"target_bitrate", std::to_string(config.target_bitrate)},
        {"rotation_degrees", std::to_string((config.rotation_quarter_turns % 4) * 90)},
        {"mirror_horizontal", config.mirror_horizontal ? "true" : "false"},
        {"decoder_reconfigured", decoder_rebuilt ? "true" : "false"},
        {"decoder_stream_boundary_reset", decoder_rebuilt ? "recreate_before_IDR" : "flush_before_IDR"},
        {"queued_old_mode_frames", "discarded_until_IDR"},
        {"zero_copy_required", "true"},
        {"render_path", "D3D11_video_processor"},
    };
}

std::string repair_utf8(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // Stays 0 for bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (b0 < 0x80) {
            length = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) low = 0xA0;   // no overlong forms
            if (b0 == 0xED) high = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        }
        // The length test rejects a sequence cut off at the end and keeps the loop below from
        // reading past the text.
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            // E0 80 80 fails here because its second byte is below 0xA0; the two remaining bytes
            // cannot start a sequence, so the result is three U+FFFD.
            valid = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        }
        if (valid) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += kReplacement;
            // Skipping one byte, not the announced length, keeps valid text that follows: C3 41
            // becomes U+FFFD and "A".
            ++i;
        }
    }
    return out;
}

}  // namespace velmo::session
