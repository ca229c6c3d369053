#include "session/decoder_loop.h"

namespace velmo::session {

void DecoderLoop::drop_and_request_keyframe(const std::string& reason) {
    session_.discard_until_idr(reason);
    session_.request_keyframe();
}

// The text is both the message shown and the key by which restore_streaming later recognises this
// error as the loop's own.
void DecoderLoop::fail_state(const std::string& error) {
    session_.set_state(SessionState::error, error);
    error_text_ = error;
}

void DecoderLoop::restore_streaming() {
    // Only the error this loop set: a phone error or anything newer stays.
    if (error_text_.empty()) return;
    session_.replace_state_if(SessionState::error, error_text_, SessionState::streaming, "Streaming");
    // Forgotten even if nothing was replaced: another state has then taken this error's place.
    error_text_.clear();
}

void DecoderLoop::consume(core::AccessUnit unit) {
    const StreamMode mode = session_.stream_mode();
    if (!mode.config) {
        drop_and_request_keyframe(kRecoveryNoConfiguration);
        return;
    }
    if (unit.config_generation != mode.generation) {
        const std::string frame = std::to_string(unit.config_generation),
                          active = std::to_string(mode.generation), sequence = std::to_string(unit.timing.sequence);
        const LogField fields[] = {
            {"frame_generation", frame}, {"active_generation", active}, {"sequence", sequence}};
        session_.log("warning", "stale_stream_mode_frame_discarded", fields);
        drop_and_request_keyframe(kRecoveryStaleFrame);
        return;
    }
    std::string error;
    if (mode.decoder_epoch != configured_epoch_) {
        // A lasting failure (no video device, unsupported size) would otherwise rebuild and log
        // at every unit; until the second is up, units go without an attempt or a request.
        if (failed_epoch_ == mode.decoder_epoch &&
            session_.steady_ns() - failed_at_ns_ < kConfigurationRetryNs) {
            session_.discard_until_idr(kRecoveryDecoderConfiguration);
            return;
        }
        if (!decoder_.configure(*mode.config, error)) {
            failed_epoch_ = mode.decoder_epoch;
            failed_at_ns_ = session_.steady_ns();
            fail_state(error);
            if (configuration_failures_.should_log(error)) {
                const LogField fields[] = {{"error", error}};
                session_.log("error", "decoder_configuration_failed", fields);
            }
            drop_and_request_keyframe(kRecoveryDecoderConfiguration);
            return;
        }
        failed_epoch_.reset();
        configured_epoch_ = mode.decoder_epoch;
        applied_generation_ = mode.generation;
        restore_streaming();
    } else if (mode.generation != applied_generation_) {
        if (!decoder_.reset_at_stream_boundary(error)) {
            fail_state(error);
            const LogField fields[] = {{"error", error}};
            session_.log("error", "decoder_stream_boundary_reset_failed", fields);
            drop_and_request_keyframe(kRecoveryBoundaryReset);
            return;
        }
        applied_generation_ = mode.generation;
        const std::string generation = std::to_string(mode.generation);
        const LogField fields[] = {{"stream_config_generation", generation},
                                   {"decoder_recreated", "false"},
                                   {"pending_state", "flushed_before_IDR"}};
        session_.log("info", "decoder_stream_boundary_reset", fields);
        restore_streaming();
    }
    unit.timing.decode_submitted_ns = session_.steady_ns();
    if (decoder_.decode(std::move(unit), error)) return;
    decoder_.recover_after_decode_failure();
    drop_and_request_keyframe(kRecoveryDecodeFailed);
    if (decode_failures_.should_log(error)) {
        const LogField fields[] = {{"error", error}};
        session_.log("error", "decode_failed", fields);
    }
    // A backend left without a transform decodes nothing more: rebuild at the next IDR.
    if (!decoder_.can_decode()) configured_epoch_ = 0;
}

}  // namespace velmo::session
