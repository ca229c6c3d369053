// NTP-style estimate of the phone clock's offset from the PC clock, from the
// clock_sync_request / clock_sync_response exchanges of one connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/stream_config.h"

namespace velmo::session {

inline constexpr double kMaxClockRoundTripUs = 500000.0;

struct LatencyEstimate {
    double milliseconds = 0.0;
    double uncertainty_ms = 0.0;
    bool clock_synchronised = false;  // always true when an estimate exists
};

class ClockSync {
public:
    // Connection thread, right before sending a request carrying pc_time_us.
    void record_request(std::uint64_t pc_time_us);

    // Connection thread. pc_receive_us: monotonic_us() at receipt. False when the sample answers
    // no pending request or its round trip is implausible (negative or above 0.5 s).
    bool add_sample(const core::ClockSample& sample, std::uint64_t pc_receive_us);

    // Decoder thread: age of a phone-clock instant at a PC-clock instant, never negative.
    // Nothing until a sample has been accepted.
    std::optional<LatencyEstimate> latency_since(std::uint64_t phone_time_us, std::uint64_t pc_time_us) const;

    // Connection thread, at every new connection.
    void reset();

    // The current estimate for display: phone clock minus PC clock and the round trip it
    // came from, both in microseconds. Nothing until a sample has been accepted.
    std::optional<double> offset_us() const;
    std::optional<double> best_round_trip_us() const;

private:
    mutable std::mutex mutex_;
    std::optional<double> offset_us_;               // phone minus PC; guarded by mutex_
    std::optional<double> best_round_trip_us_;      // guarded by mutex_
    std::optional<std::uint64_t> pending_request_;  // guarded by mutex_
};

}  // namespace velmo::session
