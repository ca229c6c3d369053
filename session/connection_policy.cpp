#include "session/connection_policy.h"

namespace velmo::session {

std::string_view state_name(SessionState state) {
    // Without a default label, compilers can warn when a new state has no text here.
    switch (state) {
        case SessionState::stopped:
            return "Stopped";
        case SessionState::waiting_for_iphone:
            return "Waiting for iPhone";
        case SessionState::starting_usb:
            return "Starting USB";
        case SessionState::connecting:
            return "Connecting";
        case SessionState::handshake:
            return "Handshake";
        case SessionState::streaming:
            return "Streaming";
        case SessionState::reconnecting:
            return "Reconnecting";
        case SessionState::error:
            return "Error";
    }
    return "Unknown";
}

bool SilentCloseWatch::closed_silently(std::int64_t now_ns) {
    if (closes_ == 0) first_ns_ = now_ns;
    ++closes_;
    if (closes_ < kSilentClosesBeforeRediscovery || now_ns - first_ns_ < kSilentClosesSpanNs) return false;
    closes_ = 0;
    return true;
}

bool needs_decoder_rebuild(const std::optional<core::StreamConfig>& previous,
                           const core::StreamConfig& next) {
    if (!previous) return true;
    const core::StreamConfig& p = *previous;
    // Fields are compared as sent, so 30/1 to 60/2 counts as a change though the rate is equal. A
    // new field that affects decoding must be added here, or its change keeps the old decoder.
    return p.width != next.width || p.height != next.height || p.fps_numerator != next.fps_numerator ||
           p.fps_denominator != next.fps_denominator || p.target_bitrate != next.target_bitrate ||
           p.pts_timescale != next.pts_timescale || p.opaque_24 != next.opaque_24 ||
           p.opaque_25 != next.opaque_25 || p.parameter_sets != next.parameter_sets;
}

}  // namespace velmo::session
