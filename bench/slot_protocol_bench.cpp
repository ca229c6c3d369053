// The publisher's slot protocol (choose a slot, release it for reading, post the notice under
// the frame mutex) over in-memory keyed mutexes, on a free ring whose unsent notice is
// replaced every frame and on one whose three slots are held elsewhere, and the check every
// frame makes while no camera client is attached (with its heap allocations counted), each
// against an uncontended mutex lock/unlock in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "bench/allocation_counter.h"
#include "tests/fakes/memory_keyed_mutex.h"
#include "tests/fakes/recording_camera_port.h"
#include "pipe/slot_protocol.h"
#include "vcam/virtual_camera_lifecycle.h"

namespace {

using namespace velmo::pipe;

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

// What publish does for every frame while the camera waits for a client: the state under the
// status mutex and the attached flag.
void BM_publish_no_client(benchmark::State& state) {
    velmo::vcam::test::RecordingPort port;
    velmo::vcam::VirtualCameraLifecycle lifecycle(port);
    lifecycle.set_state(velmo::vcam::VirtualCameraState::active, velmo::vcam::kWaitingForClientText);
    std::atomic<bool> attached{false};
    const std::uint64_t before = velmo::bench::allocations();
    for (auto _ : state) {
        const bool publish = lifecycle.state() == velmo::vcam::VirtualCameraState::active && attached.load();
        benchmark::DoNotOptimize(publish);
    }
    const std::uint64_t allocated = velmo::bench::allocations() - before;
    state.counters["allocations_per_frame"] =
        static_cast<double>(allocated) / static_cast<double>(state.iterations());
    if (allocated != 0) state.SkipWithError("the check without a client allocated");
}
BENCHMARK(BM_publish_no_client);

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
