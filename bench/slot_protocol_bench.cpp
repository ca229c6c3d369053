// The publisher's slot protocol (choose a slot, release it for reading, post the notice under
// the frame mutex) over in-memory keyed mutexes, on a free ring and on one whose three slots
// are held elsewhere, against an uncontended mutex lock/unlock in the same run.
#include <benchmark/benchmark.h>

#include <mutex>

#include "tests/fakes/memory_keyed_mutex.h"
#include "vcam/slot_protocol.h"

namespace {

using namespace velmo::vcam;

struct Ring {
    test::MemoryKeyedMutex m[3];
    SlotRing ring{&m[0], &m[1], &m[2]};
    std::atomic<std::uint32_t> next{0};
    std::mutex frame_mutex;
    FrameMailbox mailbox;
    std::uint64_t sequence = 0;
};

// P2 to P6 without the copy; the consumer side is played by emptying the records.
bool publish(Ring& r) {
    const auto slot = choose_slot(r.next, r.ring);
    if (!slot) return false;
    r.m[*slot].release(release_key_after_copy(true));
    std::lock_guard lock(r.frame_mutex);
    r.mailbox.post(FramePipeFrameReady{++r.sequence, 0, *slot, 0}, r.ring);
    return true;
}

void BM_publish_free_ring(benchmark::State& state) {
    Ring r;
    for (auto _ : state) {
        benchmark::DoNotOptimize(publish(r));
        for (auto& m : r.m) m.calls.clear();
    }
}
BENCHMARK(BM_publish_free_ring);

void BM_publish_held_ring(benchmark::State& state) {
    Ring r;
    for (auto& m : r.m) m.held = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(publish(r));  // three failed tries, never a wait
        for (auto& m : r.m) m.calls.clear();
    }
}
BENCHMARK(BM_publish_held_ring);

void BM_uncontended_mutex(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_uncontended_mutex);

}  // namespace
