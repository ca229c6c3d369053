// The decoder thread's decision for each access unit: drop it without a configuration or when
// it belongs to an older configuration, rebuild the decoder for a new epoch, flush it for a new
// generation of the same epoch, then decode; every failure empties the queue up to the next IDR
// and asks the phone for one. Platform-neutral: the decoder and the session are interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/access_unit.h"
#include "core/stream_config.h"
#include "decoder/loop_decoder.h"
#include "diagnostics/log_record.h"
#include "diagnostics/repeat_limiter.h"
#include "session/session_book.h"

namespace velmo::session {

// The session as the loop uses it (decoder thread).
class LoopSession {
public:
    virtual ~LoopSession() = default;
    virtual StreamMode stream_mode() const = 0;
    virtual void request_keyframe() = 0;
    // Empties the queue up to the next IDR; reason says why in the log's "recovery_started".
    virtual void discard_until_idr(const std::string& reason) = 0;
    virtual void set_state(SessionState state, std::string message) = 0;
    // Under the status lock: only while the state is still (expected, expected_message).
    virtual bool replace_state_if(SessionState expected, const std::string& expected_message,
                                  SessionState state, std::string message) = 0;
    virtual void log(std::string_view level, std::string_view event, std::span<const LogField> fields) = 0;
    virtual std::int64_t steady_ns() = 0;
};

inline constexpr std::int64_t kConfigurationRetryNs = 1'000'000'000;

class DecoderLoop {
public:
    DecoderLoop(LoopSession& session, decoder::LoopDecoder& decoder) : session_(session), decoder_(decoder) {}

    // One unit from the queue.
    void consume(core::AccessUnit unit);

private:
    void drop_and_request_keyframe(const std::string& reason);
    void fail_state(const std::string& error);
    void restore_streaming();

    LoopSession& session_;
    decoder::LoopDecoder& decoder_;
    std::uint64_t configured_epoch_ = 0;
    std::uint64_t applied_generation_ = 0;
    // A configuration that failed for this epoch is retried at most once a second.
    std::optional<std::uint64_t> failed_epoch_;
    std::int64_t failed_at_ns_ = 0;
    std::string error_text_;  // the error state this loop set, "" when none
    RepeatLimiter configuration_failures_;
    RepeatLimiter decode_failures_;
};

}  // namespace velmo::session
