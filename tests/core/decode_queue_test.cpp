/*
 * Checks a bounded queue that hands access units from one thread to another and gives up frames
 * rather than let delay build up. Units are refused until a keyframe arrives; after that they
 * queue in order until the item or byte limit is hit, which empties the queue and starts the wait
 * for a keyframe again. Single-threaded tests pin the result codes and counters, and the last two
 * run real threads against pop and close.
 */
#include "core/decode_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmo::core {
namespace {

// The payload repeats the low byte of the sequence number (sequence 256 gives 0), so a consumer
// can tell whether bytes and timing still belong together.
AccessUnit unit(std::uint64_t sequence, bool keyframe, std::size_t bytes = 10) {
    AccessUnit u;
    u.timing.sequence = sequence;
    u.keyframe = keyframe;
    u.payload.assign(bytes, static_cast<std::uint8_t>(sequence));
    return u;
}

void expect_stats(const DecodeQueue& q, DecodeQueueStats want) {
    const auto got = q.stats();
    EXPECT_EQ(got.pushed, want.pushed);
    EXPECT_EQ(got.dropped, want.dropped);
    EXPECT_EQ(got.flushed, want.flushed);
    EXPECT_EQ(got.items, want.items);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.waiting_for_idr, want.waiting_for_idr);
}

TEST(DecodeQueue, WaitsForFirstIdrThenQueues) {
    DecodeQueue q(4, 1000);
    expect_stats(q, {0, 0, 0, 0, 0, true});
    EXPECT_EQ(q.push(unit(1, false)), PushResult::dropped_waiting_for_idr);
    EXPECT_EQ(q.push(unit(2, true)), PushResult::resumed_at_idr);
    EXPECT_EQ(q.push(unit(3, false)), PushResult::queued);
    expect_stats(q, {2, 1, 0, 2, 20, false});
    AccessUnit out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.timing.sequence, 2u);
    expect_stats(q, {2, 1, 0, 1, 10, false});
}

TEST(DecodeQueue, OverflowCostsFramesNotDelay) {
    DecodeQueue q(4, 1000);
    ASSERT_EQ(q.push(unit(0, true)), PushResult::resumed_at_idr);
    for (std::uint64_t s = 1; s < 4; ++s) ASSERT_EQ(q.push(unit(s, false)), PushResult::queued);
    EXPECT_EQ(q.push(unit(4, false)), PushResult::overflow);
    // Units 0 to 3 were pushed and then flushed, while unit 4 itself is the one dropped, so no
    // part of the broken chain stays queued.
    expect_stats(q, {4, 1, 4, 0, 0, true});
    EXPECT_EQ(q.push(unit(5, false)), PushResult::dropped_waiting_for_idr);

    // A keyframe at a full queue discards the backlog and starts afresh itself.
    ASSERT_EQ(q.push(unit(6, true)), PushResult::resumed_at_idr);
    for (std::uint64_t s = 7; s < 10; ++s) ASSERT_EQ(q.push(unit(s, false)), PushResult::queued);
    EXPECT_EQ(q.push(unit(10, true)), PushResult::resumed_at_idr);
    // Pushed is 4 + 4 + 1, dropped is units 4 and 5, and flushed is two backlogs of four.
    expect_stats(q, {9, 2, 8, 1, 10, false});
}

TEST(DecodeQueue, ByteCapacityAndOversizedUnits) {
    DecodeQueue q(4, 100);
    ASSERT_EQ(q.push(unit(0, true, 60)), PushResult::resumed_at_idr);
    ASSERT_EQ(q.push(unit(1, false, 40)), PushResult::queued);  // exactly full
    EXPECT_EQ(q.push(unit(2, false, 1)), PushResult::overflow);
    ASSERT_EQ(q.push(unit(3, true, 100)), PushResult::resumed_at_idr);
    // A unit above the whole byte capacity could not fit even an empty queue. It still costs the
    // backlog: unit 3 is flushed, making 2 + 1, and the queue waits again.
    EXPECT_EQ(q.push(unit(4, true, 101)), PushResult::oversized);
    expect_stats(q, {3, 2, 3, 0, 0, true});

    DecodeQueue none(0, 100);
    EXPECT_EQ(none.push(unit(0, true, 1)), PushResult::oversized);
    expect_stats(none, {0, 1, 0, 0, 0, true});
}

TEST(DecodeQueue, CloseRefusesAndReopenAccepts) {
    DecodeQueue q(4, 1000);
    ASSERT_EQ(q.push(unit(0, true)), PushResult::resumed_at_idr);
    q.close();
    EXPECT_EQ(q.push(unit(1, true)), PushResult::closed);
    AccessUnit out;
    EXPECT_FALSE(q.pop(out));
    // Closing flushes unit 0, while the push refused as closed counts neither as pushed nor as
    // dropped.
    expect_stats(q, {1, 0, 1, 0, 0, false});
    q.reopen();
    EXPECT_EQ(q.push(unit(2, false)), PushResult::dropped_waiting_for_idr);
    EXPECT_EQ(q.push(unit(3, true)), PushResult::resumed_at_idr);
    q.discard_until_idr();
    expect_stats(q, {2, 1, 2, 0, 0, true});
}

// Close from another thread must wake a consumer blocked in pop.
TEST(DecodeQueue, CloseWakesBlockedConsumers) {
    DecodeQueue q(4, 1000);
    std::atomic<int> returned{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 3; ++i) {
        consumers.emplace_back([&] {
            AccessUnit out;
            EXPECT_FALSE(q.pop(out));
            ++returned;
        });
    }
    // Wait until all three really sit in pop, however slow the machine.
    while (q.consumers_waiting() < 3) std::this_thread::yield();
    EXPECT_EQ(returned.load(), 0) << "pop must block while the queue is open and empty";
    q.close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(returned.load(), 3);
}

// A real producer and consumer: every popped unit is in order, nothing is held beyond the
// capacities, and every push is accounted for as pushed or dropped.
TEST(DecodeQueue, ProducerConsumerKeepsOrderAndBounds) {
    // Four units of 16 bytes make 64, so both limits are reached together.
    DecodeQueue q(4, 64);
    constexpr std::uint64_t kUnits = 20000;
    std::atomic<bool> bound_broken{false};
    std::thread consumer([&] {
        AccessUnit out;
        std::uint64_t last = 0;
        bool first = true;
        while (q.pop(out)) {
            // Drops leave gaps, so the check asks for rising numbers, not consecutive ones.
            if (!first && out.timing.sequence <= last) bound_broken = true;
            if (out.payload.size() != 16 || out.payload[0] != static_cast<std::uint8_t>(out.timing.sequence)) {
                bound_broken = true;
            }
            last = out.timing.sequence;
            first = false;
        }
    });
    for (std::uint64_t s = 0; s < kUnits; ++s) {
        q.push(unit(s, s % 30 == 0, 16));
        const auto stats = q.stats();
        if (stats.items > 4 || stats.bytes > 64) bound_broken = true;
    }
    q.close();
    consumer.join();
    EXPECT_FALSE(bound_broken.load());
    const auto stats = q.stats();
    // The sum holds because close comes after the last push; a push refused as closed would be in
    // neither counter.
    EXPECT_EQ(stats.pushed + stats.dropped, kUnits);
}

}  // namespace
}  // namespace velmo::core
