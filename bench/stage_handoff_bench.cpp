// The decoder thread's hand-off: units pushed on one thread and decided and handed to a
// (fake) decoder on another, through the bounded decode queue and the decoder loop, against a
// bare mutex-and-condition queue moving the same units. Compare the two in one run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/decode_queue.h"
#include "session/decoder_loop.h"
#include "tests/fakes/fake_decoder_loop.h"

namespace {

using velmo::core::AccessUnit;

constexpr int kUnits = 2000;

AccessUnit make_unit(std::uint64_t sequence) {
    AccessUnit unit;
    unit.timing.sequence = sequence;
    unit.config_generation = 1;
    unit.keyframe = true;  // every unit may resume the queue
    unit.payload.assign(4096, 0x65);
    return unit;
}

// What the session copies per unit: a configuration with phone-sized parameter sets.
velmo::session::StreamMode stream_mode() {
    velmo::core::StreamConfig config;
    config.width = 1920;
    config.height = 1080;
    config.parameter_sets.assign(40, 0x67);
    return {config, 1, 1};
}

void BM_stage_handoff(benchmark::State& state) {
    for (auto _ : state) {
        velmo::core::DecodeQueue queue(kUnits, 1u << 30);
        velmo::session::test::FakeLoopSession session;
        session.mode = stream_mode();
        velmo::session::test::FakeLoopDecoder decoder;
        velmo::session::DecoderLoop loop(session, decoder);
        queue.reopen();
        std::thread consumer([&] {
            AccessUnit unit;
            while (queue.pop(unit)) loop.consume(std::move(unit));
        });
        for (int i = 0; i < kUnits; ++i) queue.push(make_unit(static_cast<std::uint64_t>(i)));
        while (queue.stats().items > 0) std::this_thread::yield();
        queue.close();
        consumer.join();
        benchmark::DoNotOptimize(decoder.decoded.size());
    }
    state.SetItemsProcessed(state.iterations() * kUnits);
}
BENCHMARK(BM_stage_handoff)->UseRealTime();

void BM_bare_condition_handoff(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<AccessUnit> units;
        bool closed = false;
        std::size_t taken = 0;
        std::thread consumer([&] {
            for (;;) {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return closed || !units.empty(); });
                if (units.empty()) return;
                AccessUnit unit = std::move(units.front());
                units.pop_front();
                lock.unlock();
                benchmark::DoNotOptimize(unit.payload.data());
                ++taken;
            }
        });
        for (int i = 0; i < kUnits; ++i) {
            std::lock_guard lock(mutex);
            units.push_back(make_unit(static_cast<std::uint64_t>(i)));
            ready.notify_one();
        }
        {
            std::unique_lock lock(mutex);
            closed = true;
            ready.notify_one();
        }
        consumer.join();
        benchmark::DoNotOptimize(taken);
    }
    state.SetItemsProcessed(state.iterations() * kUnits);
}
BENCHMARK(BM_bare_condition_handoff)->UseRealTime();

}  // namespace
