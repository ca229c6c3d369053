// The time code's cost: the simulator's 1080p pictures with and without it (time per picture
// and bytes per picture, keyframes once a second), and reading it back from a decoded plane.
#include <benchmark/benchmark.h>

#include <vector>

#include "tools/phone_sim/h264_writer.h"
#include "tools/time_code/time_code.h"

namespace {

using namespace velmo::tools;

void BM_pattern_1080p(benchmark::State& state) {
    const bool time_code = state.range(0) != 0;
    const std::uint32_t fps = static_cast<std::uint32_t>(state.range(1));
    TestPatternEncoder encoder(H264StreamParams{1920, 1080, fps, 1});
    std::uint64_t frame = 0, bytes = 0;
    for (auto _ : state) {
        if (time_code)
            encoder.set_time_code(TimeCodeValue{frame * 33'333, static_cast<std::uint32_t>(frame)});
        const SourceUnit unit = encoder.next(frame % fps == 0);
        bytes += unit.bytes.size();
        ++frame;
        benchmark::DoNotOptimize(unit.bytes.data());
    }
    state.counters["bytes_per_picture"] = static_cast<double>(bytes) / static_cast<double>(frame);
    state.counters["mbit_per_s"] = static_cast<double>(bytes) * 8.0 * fps / static_cast<double>(frame) / 1e6;
}
BENCHMARK(BM_pattern_1080p)
    ->Args({0, 30})
    ->Args({1, 30})
    ->Args({0, 60})
    ->Args({1, 60})
    ->Unit(benchmark::kMillisecond);

void BM_read_time_code_1080p(benchmark::State& state) {
    std::vector<std::uint8_t> plane(1920 * 1080, 90);
    encode_time_code(TimeCodeValue{123456789, 42}, plane.data(), 1920, 1920, 1080);
    for (auto _ : state) {
        const auto value = decode_time_code(plane.data(), 1920, 1920, 1080);
        benchmark::DoNotOptimize(value);
        if (!value) state.SkipWithError("the code was not read back");
    }
}
BENCHMARK(BM_read_time_code_1080p);

}  // namespace
