// Cost of building one typical log record (event plus ten fields).
#include <benchmark/benchmark.h>

#include "diagnostics/log_record.h"

namespace {

void BM_build_log_record_10_fields(benchmark::State& state) {
    using velmo::LogField;
    // The last two values bring in a two-byte UTF-8 character, quotes and a CR LF, so the record
    // is not built from plain ASCII alone.
    const LogField fields[] = {
        {"state", "streaming"},
        {"width", "1920"},
        {"height", "1080"},
        {"fps", "59.94"},
        {"mbps", "48.2"},
        {"dropped", "0"},
        {"latency_ms", "41.7"},
        {"uncertainty_ms", "0.4"},
        {"decoder", "Intel\xc2\xae Quick Sync"},
        {"detail", "line \"one\"\r\nline two"},
    };
    // Read once, so the clock call stays out of the measured time.
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto line = velmo::build_log_record(now, "info", "latency_breakdown", fields);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_build_log_record_10_fields);

}  // namespace
