// The system-memory path's row copy of one NV12 frame into a sample buffer (pitch 1920 and
// 2048), as a ratio to one memcpy of the whole 3110400 bytes in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "source/source_rules.h"

namespace {

using velmo::source::copy_nv12_rows;
using velmo::source::kFrameBytes;
using velmo::source::kNv12Rows;

void BM_nv12_row_copy(benchmark::State& state) {
    const auto pitch = static_cast<std::int64_t>(state.range(0));
    std::vector<std::uint8_t> source(kFrameBytes, 0x5A);
    std::vector<std::uint8_t> destination(static_cast<std::size_t>(pitch) * kNv12Rows);
    std::vector<std::uint8_t> flat(kFrameBytes);
    double rows_ns = 0, memcpy_ns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        copy_nv12_rows(destination.data(), pitch, source.data(), 1920);
        benchmark::DoNotOptimize(destination.data());
        const auto middle = std::chrono::steady_clock::now();
        std::memcpy(flat.data(), source.data(), kFrameBytes);
        benchmark::DoNotOptimize(flat.data());
        const auto end = std::chrono::steady_clock::now();
        rows_ns += std::chrono::duration<double, std::nano>(middle - start).count();
        memcpy_ns += std::chrono::duration<double, std::nano>(end - middle).count();
        benchmark::ClobberMemory();
    }
    state.counters["ratio_to_memcpy"] = memcpy_ns > 0 ? rows_ns / memcpy_ns : 0;
    state.counters["row_copy_us"] = rows_ns / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_nv12_row_copy)->Arg(1920)->Arg(2048);

}  // namespace
