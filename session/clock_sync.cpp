/*
 * Estimates how far the phone's clock runs ahead of the PC's and uses that to age phone
 * timestamps. A recorded request is matched by its send time to one answer, whose four timestamps
 * give a round trip and an offset; latency_since then applies the offset of the tightest exchange.
 * One mutex guards the three optionals, since samples and latency queries come from different
 * threads.
 */
#include "session/clock_sync.h"

#include <algorithm>

namespace velmo::session {

void ClockSync::record_request(std::uint64_t pc_time_us) {
    std::lock_guard lock(mutex_);
    pending_request_ = pc_time_us;
}

bool ClockSync::add_sample(const core::ClockSample& sample, std::uint64_t pc_receive_us) {
    {
        std::lock_guard lock(mutex_);
        // A stale or duplicate answer leaves the pending request for the right one.
        if (!pending_request_ || *pending_request_ != sample.pc_send_us) return false;
        // Used up before the round-trip test, so an implausible answer also spends its request.
        pending_request_.reset();
    }
    const double t0 = static_cast<double>(sample.pc_send_us);
    const double t1 = static_cast<double>(sample.phone_receive_us);
    const double t2 = static_cast<double>(sample.phone_send_us);
    const double t3 = static_cast<double>(pc_receive_us);
    // The phone's own processing time is taken out: t0=1000, t1=501400, t2=501500, t3=1500 gives
    // 500 - 100 = 400 us, and an offset of (500400 + 500000) / 2 = 500200.
    const double round_trip = (t3 - t0) - (t2 - t1);
    if (round_trip < 0.0 || round_trip > kMaxClockRoundTripUs) return false;

    std::lock_guard lock(mutex_);
    // The tightest exchange of the connection gives the best offset; ties keep the older one.
    if (best_round_trip_us_ && *best_round_trip_us_ <= round_trip) return true;
    best_round_trip_us_ = round_trip;
    offset_us_ = ((t1 - t0) + (t2 - t3)) / 2.0;
    return true;
}

std::optional<LatencyEstimate> ClockSync::latency_since(std::uint64_t phone_time_us,
                                                        std::uint64_t pc_time_us) const {
    double offset = 0.0;
    double round_trip = 0.0;
    {
        std::lock_guard lock(mutex_);
        // Both values are copied under one lock, so they come from the same exchange.
        if (!offset_us_ || !best_round_trip_us_) return std::nullopt;
        offset = *offset_us_;
        round_trip = *best_round_trip_us_;
    }
    const double phone_on_pc = static_cast<double>(phone_time_us) - offset;
    LatencyEstimate estimate;
    estimate.milliseconds = std::max(static_cast<double>(pc_time_us) - phone_on_pc, 0.0) / 1000.0;
    // Half the round trip, in milliseconds: 400 us gives 0.2.
    estimate.uncertainty_ms = round_trip / 2000.0;
    estimate.clock_synchronised = true;
    return estimate;
}

void ClockSync::reset() {
    std::lock_guard lock(mutex_);
    offset_us_.reset();
    best_round_trip_us_.reset();
    pending_request_.reset();
}

std::optional<double> ClockSync::offset_us() const {
    std::lock_guard lock(mutex_);
    return offset_us_;
}

std::optional<double> ClockSync::best_round_trip_us() const {
    std::lock_guard lock(mutex_);
    return best_round_trip_us_;
}

}  // namespace velmo::session
