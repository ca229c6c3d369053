/*
 * Exercises the estimate that places phone timestamps on the PC clock, then the conversion of PC
 * counter ticks to time. A request's send time is recorded first; the phone's echo of it with two
 * phone times, plus the PC arrival time, becomes a sample, and latency_since turns a phone time
 * and a PC time into an age with an error bound. Until a sample has been accepted there is no
 * estimate. One test feeds samples and asks for ages on two threads without a lock of its own, so
 * the object has to guard its state itself.
 */
#include "session/clock_sync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/pc_clock.h"

namespace velmo::session {
namespace {

using core::ClockSample;

// Phone clock = PC clock + 1 000 000 µs; symmetric 2 ms paths and 1 ms on the phone.
TEST(ClockSync, OffsetFromTheExchange) {
    ClockSync sync;
    EXPECT_FALSE(sync.latency_since(0, 0).has_value());
    sync.record_request(10000);
    ASSERT_TRUE(sync.add_sample(ClockSample{10000, 1012000, 1013000}, 15000));
    // Round trip (15000 - 10000) - 1000 = 4000; offset ((1012000-10000) + (1013000-15000)) / 2.
    const auto estimate = sync.latency_since(1020000, 25000);  // captured at PC 20000
    ASSERT_TRUE(estimate.has_value());
    // The offset is (1002000 + 998000) / 2 = 1000000, so phone time 1020000 is PC 20000 and the
    // age is 25000 - 20000 = 5000 µs.
    EXPECT_DOUBLE_EQ(estimate->milliseconds, 5.0);
    // Half the 4000 µs round trip, since its split between the two directions is unknown.
    EXPECT_DOUBLE_EQ(estimate->uncertainty_ms, 2.0);
    EXPECT_TRUE(estimate->clock_synchronised);

    // A phone time mapping after the PC time is 0 ms, never negative.
    EXPECT_DOUBLE_EQ(sync.latency_since(1030000, 25000)->milliseconds, 0.0);
}

TEST(ClockSync, OnlyTheOutstandingRequestIsAnswered) {
    ClockSync sync;
    EXPECT_FALSE(sync.add_sample(ClockSample{100, 200, 200}, 300)) << "nothing pending";
    sync.record_request(1000);
    EXPECT_FALSE(sync.add_sample(ClockSample{999, 1500, 1500}, 2000)) << "wrong echo";
    EXPECT_TRUE(sync.add_sample(ClockSample{1000, 1500, 1500}, 2000)) << "pending survived the wrong echo";
    EXPECT_FALSE(sync.add_sample(ClockSample{1000, 1500, 1500}, 2000)) << "duplicate";
}

TEST(ClockSync, RoundTripLimits) {
    // The phone held the request for 50010 - 50000 = 10 µs, so the limit applies to t3 - 1000 -
    // 10; in the third row that would be 5 - 10, below zero.
    const struct {
        std::uint64_t t3;
        bool accepted;
    } cases[] = {
        {1000 + 500000 + 10, true},   // exactly 0.5 s after 10 µs on the phone
        {1000 + 500000 + 11, false},  // one microsecond more
        {1000 + 5, false},            // phone claims more time than the exchange took
    };
    for (const auto& c : cases) {
        ClockSync sync;
        sync.record_request(1000);
        EXPECT_EQ(sync.add_sample(ClockSample{1000, 50000, 50010}, c.t3), c.accepted) << c.t3;
        EXPECT_EQ(sync.latency_since(0, 0).has_value(), c.accepted);
    }
}

TEST(ClockSync, SmallestRoundTripWinsAndResetForgets) {
    ClockSync sync;
    sync.record_request(0);
    ASSERT_TRUE(sync.add_sample(ClockSample{0, 5000, 5000}, 10000));  // rtt 10000, offset 0
    sync.record_request(20000);
    // Accepted as an answer yet not adopted: its offset of 30000 would make the age below 30 ms
    // instead of 0.
    ASSERT_TRUE(sync.add_sample(ClockSample{20000, 60000, 60000}, 40000));  // rtt 20000: ignored
    EXPECT_DOUBLE_EQ(sync.latency_since(100000, 100000)->milliseconds, 0.0);
    EXPECT_DOUBLE_EQ(sync.latency_since(100000, 100000)->uncertainty_ms, 5.0);

    sync.record_request(50000);
    ASSERT_TRUE(sync.add_sample(ClockSample{50000, 52000, 52000}, 52000));  // rtt 2000, offset 1000
    // Phone 101000 less the new offset 1000 is PC 100000, which is 3000 µs before 103000.
    EXPECT_DOUBLE_EQ(sync.latency_since(101000, 103000)->milliseconds, 3.0);
    EXPECT_DOUBLE_EQ(sync.latency_since(101000, 103000)->uncertainty_ms, 1.0);

    sync.record_request(60000);
    sync.reset();
    EXPECT_FALSE(sync.latency_since(0, 0).has_value());
    EXPECT_FALSE(sync.add_sample(ClockSample{60000, 60000, 60000}, 60000))
        << "reset drops the pending request";
}

// Connection thread feeding samples while the decoder thread asks for latencies.
TEST(ClockSync, ConcurrentSamplesAndQueries) {
    ClockSync sync;
    std::atomic<bool> done{false};
    std::thread decoder([&] {
        while (!done) {
            if (auto e = sync.latency_since(5000000, 5000000)) {
                EXPECT_GE(e->milliseconds, 0.0);
            }
        }
    });
    for (std::uint64_t i = 0; i < 20000; ++i) {
        const std::uint64_t t0 = i * 100;
        sync.record_request(t0);
        // The offsets here lie between -5 and -2 µs, so the phone time in the query maps just
        // after its PC time and lands on the clamp to 0.
        sync.add_sample(ClockSample{t0, t0 + 40, t0 + 50}, t0 + 100 - (i % 7));
        if (i % 1000 == 0) sync.reset();
    }
    // Must come before the join, or the decoder loop has no end.
    done = true;
    decoder.join();
}

TEST(PcClock, ConversionsAndMonotonicity) {
    EXPECT_EQ(core::counter_to_microseconds(0, 10000000), 0u);
    EXPECT_EQ(core::counter_to_microseconds(10000000, 10000000), 1000000u);
    EXPECT_EQ(core::counter_to_microseconds(15, 10), 1500000u);
    // Nearly 30 years at 10 MHz does not overflow the intermediate products.
    const std::uint64_t thirty_years = 10000000ull * 3600 * 24 * 365 * 30;
    // About 9.46e15 ticks times 1000000 would not fit 64 bits; the extra 5 ticks are half a
    // microsecond and are truncated away.
    EXPECT_EQ(core::counter_to_microseconds(thirty_years + 5, 10000000), thirty_years / 10 + 0);
    EXPECT_EQ(core::counter_to_nanoseconds(3, 3000000000ull), 1);
    EXPECT_EQ(core::counter_to_nanoseconds(24000001, 24000000), 1000000041);

    const std::uint64_t us = core::monotonic_us();
    const std::int64_t ns = core::steady_clock_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(core::monotonic_us(), us + 1000);
    EXPECT_GE(core::steady_clock_ns(), ns + 1000000);
    // Both clocks read the same counter.
    EXPECT_LT(std::llabs(core::steady_clock_ns() / 1000 - static_cast<std::int64_t>(core::monotonic_us())), 100000);
}

}  // namespace
}  // namespace velmo::session
