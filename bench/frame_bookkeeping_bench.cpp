// The decoder thread's bookkeeping per presented picture on frames that write no record:
// measuring the breakdown, the once-a-second gate and the locked store, against the locked
// store alone. Reports the ratio and the heap allocations per frame (the handler should make
// none on such frames).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "bench/allocation_counter.h"
#include "session/frame_latency.h"
#include "session/session_book.h"

namespace {

using namespace velmo::session;
using velmo::LogField;

struct SilentEffects : SessionEffects {
    void log(std::string_view, std::string_view, std::span<const LogField>) override {}
    void clear_preview() override {}
};

FrameTimes frame(std::int64_t t) {
    FrameTimes f;
    f.timing.pts_us = 1'000'000;
    f.timing.send_time_us = 1'004'000;
    f.timing.receive_time_us = 1'010'000;
    f.timing.received_ns = t - 9'000'000;
    f.timing.decode_submitted_ns = t - 8'000'000;
    f.timing.decoded_ns = t - 2'000'000;
    f.fps_numerator = 30;
    f.fps_denominator = 1;
    return f;
}

void BM_frame_bookkeeping(benchmark::State& state) {
    constexpr int kFrames = 1000;
    SilentEffects effects;
    SessionBook core(effects);
    const LatencyEstimate e2e{20.0, 0.3, true}, sender{4.0, 0.3, true};
    std::int64_t t = 10'000'000'000;
    core.store_latency(measure_latency(frame(t), e2e, sender, t).breakdown, t);  // the record of this second
    double full_ns = 0, store_ns = 0;
    std::uint64_t frames = 0, allocated = 0;
    for (auto _ : state) {
        const std::uint64_t before = velmo::bench::allocations();
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) {
            ++t;  // well inside the second: no record
            const LatencyMeasurement m = measure_latency(frame(t), e2e, sender, t);
            benchmark::DoNotOptimize(core.store_latency(m.breakdown, t));
        }
        auto middle = std::chrono::steady_clock::now();
        allocated += velmo::bench::allocations() - before;
        const LatencyBreakdown fixed = measure_latency(frame(t), e2e, sender, t).breakdown;
        for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(core.store_latency(fixed, ++t));
        auto end = std::chrono::steady_clock::now();
        full_ns += std::chrono::duration<double, std::nano>(middle - start).count();
        store_ns += std::chrono::duration<double, std::nano>(end - middle).count();
        frames += kFrames;
    }
    state.counters["ns_per_frame"] = full_ns / static_cast<double>(frames);
    state.counters["ratio_to_locked_store"] = store_ns > 0 ? full_ns / store_ns : 0;
    state.counters["allocations_per_frame"] = static_cast<double>(allocated) / static_cast<double>(frames);
}
BENCHMARK(BM_frame_bookkeeping);

}  // namespace
