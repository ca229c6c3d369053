/*
 * Feeds wire messages to a receiver core and checks the three places where results show: the
 * events sent to its sink, the units that reach the decode queue, and the counters. A stream
 * config has to be accepted before access units are; after that the core compares sequence
 * numbers, and a gap or duplicate empties the queue until the next keyframe. Refused messages
 * return false with an error text, whereas lost frames are reported as events and handling goes
 * on. The closing tests call back into the core from the sink and run producer, decoder and
 * observer threads together.
 */
#include "core/receiver_core.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/core/wire_test_util.h"

namespace velmo::core {
namespace {

using test::access_unit_message;
using test::Bytes;
using test::config_message;
using test::wire;
using Kind = ReceiverEvent::Kind;

// Runs the core on the test's own thread with a recording sink. The queue and the event list are
// declared before the core because the core is built with the queue and with a sink that writes to
// the list; members are constructed in declaration order and destroyed in reverse, so both outlive
// it.
class ReceiverCoreTest : public testing::Test {
protected:
    // 32 MiB leaves the byte limit far away, so the small units used here run into the limit of
    // four items first.
    DecodeQueue queue{4, 33554432};
    std::vector<ReceiverEvent> events;
    ReceiverCore core{queue, [this](const ReceiverEvent& e) { events.push_back(e); }, kIdrCadenceToleranceUs};
    std::string error;

    // The fixed arrival times come back in the popped unit as received_ns 111 and receive_time_us
    // 222. The error text lands in the member, where a test reads it after a false return.
    bool handle(WireMessage m) { return core.handle_message(std::move(m), 111, 222, error); }

    // Configured, and the first keyframe (sequence first) accepted.
    void start_streaming(std::uint64_t first = 1) {
        ASSERT_TRUE(handle(config_message()));
        ASSERT_TRUE(handle(access_unit_message(first, true)));
        // Drops the events of the setup so that tests count only their own. The keyframe itself
        // stays in the queue and takes one of its four places.
        events.clear();
    }

    std::vector<std::uint64_t> drain() {
        std::vector<std::uint64_t> sequences;
        // Pop blocks on an open, empty queue, so the item count is checked first. That is enough
        // here because no other thread pops.
        while (queue.stats().items > 0) {
            AccessUnit u;
            queue.pop(u);
            sequences.push_back(u.timing.sequence);
        }
        return sequences;
    }
};

TEST_F(ReceiverCoreTest, ConfigThenFirstKeyframe) {
    ASSERT_TRUE(handle(config_message(5)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::stream_configured);
    // The value 5 is 4 + 1: the low two bits give one quarter turn clockwise and bit 2 turns
    // mirroring on.
    EXPECT_EQ(events[0].message, "1920x1080 @ 30/1 FPS, rotation 90 degrees clockwise, mirror true");
    EXPECT_EQ(core.config_generation(), 1u);

    // Any first sequence number; non-keyframes before the first keyframe are refused silently.
    ASSERT_TRUE(handle(access_unit_message(700, false)));
    EXPECT_EQ(events.size(), 1u);
    ASSERT_TRUE(handle(access_unit_message(701, true, 5000)));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Kind::recovery_completed);
    EXPECT_EQ(events[1].message, "decoder continuity restored at IDR");

    AccessUnit u;
    ASSERT_TRUE(queue.pop(u));
    EXPECT_EQ(u.timing.sequence, 701u);
    EXPECT_EQ(u.timing.pts_us, 5000u);
    EXPECT_EQ(u.timing.send_time_us, 6000u);
    EXPECT_EQ(u.timing.receive_time_us, 222u);
    EXPECT_EQ(u.timing.received_ns, 111);
    EXPECT_EQ(u.timing.decode_submitted_ns, 0);
    EXPECT_EQ(u.config_generation, 1u);
    EXPECT_TRUE(u.keyframe);
    EXPECT_EQ(u.rotation, 1);
    EXPECT_TRUE(u.mirrored);

    const auto stats = core.stats();
    // Unit 700 counts as an access unit although the queue refused it: this counter follows the
    // sequence check, not what was queued.
    EXPECT_EQ(stats.access_units, 2u);
    EXPECT_EQ(stats.keyframes, 1u);
}

TEST_F(ReceiverCoreTest, PayloadBytesAreMovedNotCopied) {
    ASSERT_TRUE(handle(config_message()));
    WireMessage m = access_unit_message(1, true, 0, 50000);
    // The address is taken before the message is moved away. Finding the same address after pop
    // shows that one buffer travelled through the core and the queue; a copy on the way would have
    // its own storage.
    const std::uint8_t* arrived = m.payload.data();
    ASSERT_TRUE(handle(std::move(m)));
    AccessUnit u;
    ASSERT_TRUE(queue.pop(u));
    EXPECT_EQ(u.payload.data(), arrived);
}

TEST_F(ReceiverCoreTest, InOrderSequencesGiveNoEvents) {
    start_streaming(1);
    ASSERT_TRUE(handle(access_unit_message(2, false)));
    ASSERT_TRUE(handle(access_unit_message(3, false)));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(drain(), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST_F(ReceiverCoreTest, GapDiscardsAndKeepsOnlyAKeyframe) {
    start_streaming(1);
    ASSERT_TRUE(handle(access_unit_message(2, false)));
    // Unit 3 was expected, so 5 - 3 = 2 units are missing. Unit 5 needs frames that were lost, so
    // it is discarded along with units 1 and 2.
    ASSERT_TRUE(handle(access_unit_message(5, false)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::recovery_started);
    EXPECT_EQ(events[0].message, "sequence gap of 2; waiting for IDR");
    EXPECT_EQ(core.stats().sequence_gaps, 1u);
    EXPECT_EQ(core.stats().missing_access_units, 2u);
    EXPECT_EQ(queue.stats().items, 0u);

    // The next expected value followed the gap; a keyframe after a gap resumes at once.
    ASSERT_TRUE(handle(access_unit_message(6, false)));
    EXPECT_EQ(events.size(), 1u);
    // Unit 7 was expected, so 9 again reports a gap of two. Being a keyframe it also ends the
    // recovery, which is why one message gives two events, started before completed.
    ASSERT_TRUE(handle(access_unit_message(9, true)));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].message, "sequence gap of 2; waiting for IDR");
    EXPECT_EQ(events[2].kind, Kind::recovery_completed);
    EXPECT_EQ(drain(), (std::vector<std::uint64_t>{9}));
}

TEST_F(ReceiverCoreTest, DuplicateIsDroppedAndExpectationKept) {
    start_streaming(1);
    ASSERT_TRUE(handle(access_unit_message(2, false)));
    // The repeat breaks continuity just as a gap does: the units already queued go and a keyframe
    // is needed. Only the expected number stays as it was.
    ASSERT_TRUE(handle(access_unit_message(2, false)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::recovery_started);
    EXPECT_EQ(events[0].message, "reordered or duplicate access unit; waiting for IDR");
    EXPECT_EQ(core.stats().reordered_or_duplicate, 1u);
    EXPECT_EQ(core.stats().access_units, 2u) << "the duplicate is not counted as accepted";
    // 3 is still the expected value: no gap event, but the queue waits for an IDR.
    ASSERT_TRUE(handle(access_unit_message(3, false)));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(queue.stats().items, 0u);
    EXPECT_TRUE(queue.stats().waiting_for_idr);
}

TEST_F(ReceiverCoreTest, IdrCadenceTolerance) {
    ASSERT_TRUE(handle(config_message()));
    ASSERT_TRUE(handle(access_unit_message(1, true, 1000000)));
    ASSERT_TRUE(handle(access_unit_message(2, true, 2500000)));   // exactly 1.5 s
    ASSERT_TRUE(handle(access_unit_message(3, true, 4000001)));   // 1.5 s + 1 µs
    ASSERT_TRUE(handle(access_unit_message(4, true, 100)));       // backwards never warns
    ASSERT_TRUE(handle(access_unit_message(5, false, 9000000)));  // only keyframes count
    // Configuration and recovery events are in the list as well, so the warnings are picked out by
    // kind before counting.
    std::vector<ReceiverEvent> warnings;
    for (const auto& e : events)
        if (e.kind == Kind::receiver_warning) warnings.push_back(e);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "IDR cadence exceeded configured 1.5 second tolerance");
    EXPECT_EQ(core.stats().idr_cadence_warnings, 1u);
    EXPECT_EQ(core.stats().keyframes, 4u);
}

TEST(IdrCadenceWarningText, NamesTheToleranceInSeconds) {
    // Seconds are printed without trailing zeros, yet with all the microsecond digits that matter:
    // 250000 becomes 0.25 and 1000001 keeps its last digit.
    const struct {
        std::uint64_t tolerance_us;
        const char* seconds;
    } cases[] = {{1500000, "1.5"}, {2000000, "2"}, {250000, "0.25"}, {1000001, "1.000001"}, {0, "0"}};
    for (const auto& c : cases) {
        EXPECT_EQ(idr_cadence_warning_text(c.tolerance_us),
                  std::string("IDR cadence exceeded configured ") + c.seconds + " second tolerance");
    }
    // The warning the core emits follows its own tolerance.
    DecodeQueue queue(4, 1 << 20);
    std::vector<ReceiverEvent> seen;
    ReceiverCore core(
        queue, [&](const ReceiverEvent& e) { seen.push_back(e); }, 2000000);
    std::string error;
    ASSERT_TRUE(core.handle_message(config_message(), 0, 0, error));
    ASSERT_TRUE(core.handle_message(access_unit_message(1, true, 0), 0, 0, error));
    // One microsecond above the 2000000 allowed, so this is the smallest distance that warns.
    ASSERT_TRUE(core.handle_message(access_unit_message(2, true, 2000001), 0, 0, error));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().message, "IDR cadence exceeded configured 2 second tolerance");
}

TEST_F(ReceiverCoreTest, StalledDecoderOverflowsOnTheFifthUnit) {
    start_streaming(1);
    for (std::uint64_t s = 2; s <= 4; ++s) ASSERT_TRUE(handle(access_unit_message(s, false)));
    EXPECT_TRUE(events.empty());
    // Units 1 to 4 fill the queue as nothing pops them. The fifth makes it overflow, but handling
    // still returns true: a slow decoder is no protocol error.
    ASSERT_TRUE(handle(access_unit_message(5, false)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::recovery_started);
    EXPECT_EQ(events[0].message, "bounded decode queue overflow; dropped through next IDR");
    EXPECT_EQ(queue.stats().flushed, 4u);
    EXPECT_EQ(queue.stats().dropped, 1u);
    // The dropped fifth unit is included, since it passed the sequence check; its loss shows in
    // the queue's counters.
    EXPECT_EQ(core.stats().access_units, 5u);
}

TEST_F(ReceiverCoreTest, SecondConfigDiscardsEvenIfIdentical) {
    start_streaming(1);
    ASSERT_TRUE(handle(access_unit_message(2, false)));
    ASSERT_TRUE(handle(config_message()));
    EXPECT_EQ(core.config_generation(), 2u);
    EXPECT_EQ(queue.stats().items, 0u);
    EXPECT_TRUE(queue.stats().waiting_for_idr);
    // Sequencing continues across the configuration.
    events.clear();
    // Unit 3 follows 2, so the only event is the completed recovery. Had the configuration reset
    // the sequencing, this test could not tell, but a restart at a fixed number would show up as a
    // gap or duplicate.
    ASSERT_TRUE(handle(access_unit_message(3, true)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::recovery_completed);
    AccessUnit u;
    ASSERT_TRUE(queue.pop(u));
    EXPECT_EQ(u.config_generation, 2u);
}

TEST_F(ReceiverCoreTest, OtherMessagesAndProtocolErrors) {
    // The sample is three 64-bit timestamps of zero. It passes because equal phone times are in
    // order.
    Bytes sample(24, 0);
    ASSERT_TRUE(handle(wire(MessageType::clock_sync_response, sample)));
    ASSERT_TRUE(handle(wire(MessageType::remote_error, Bytes(4096, 'e'))));
    ASSERT_TRUE(handle(wire(MessageType::remote_error, {})));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::clock_sync);
    EXPECT_EQ(events[0].message, "clock sample received");
    EXPECT_EQ(events[1].kind, Kind::phone_error);
    EXPECT_EQ(events[1].message, std::string(4096, 'e'));
    EXPECT_EQ(events[2].message, "");

    // No config is accepted in this test, so the first row fails for that reason alone and the
    // generation is still 0 afterwards. The last row is refused one byte short of the fixed part.
    const struct {
        WireMessage message;
        const char* error;
    } cases[] = {
        {access_unit_message(1, true), "access unit arrived before stream config"},
        {wire(MessageType::remote_error, Bytes(4097, 'e')), "remote error text exceeds 4096 bytes"},
        {wire(MessageType::hello, {}), "unexpected phone-to-PC message type"},
        {wire(MessageType::keyframe_request, {}), "unexpected phone-to-PC message type"},
        {wire(MessageType::clock_sync_request, {}), "unexpected phone-to-PC message type"},
        {wire(MessageType::clock_sync_response, Bytes(23)),
         "clock sync response must contain exactly 24 bytes"},
        {wire(MessageType::stream_config, Bytes(27)), "stream config is shorter than 28 bytes"},
    };
    for (const auto& c : cases) {
        // The table rows are const and handling consumes its message, so each row is copied before
        // it is moved in.
        WireMessage m = c.message;
        EXPECT_FALSE(handle(std::move(m))) << c.error;
        EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(core.config_generation(), 0u);
    // 40 per header plus every payload, accepted or not: sample, 4096, 0, keyframe 24, 4097, 23, 27.
    EXPECT_EQ(core.stats().bytes_received, 40u * 10 + 24 + 4096 + 24 + 4097 + 23 + 27);
}

TEST_F(ReceiverCoreTest, InvalidAccessUnitIsCountedAndFatal) {
    start_streaming(1);
    // The low five bits of 0x41 give NAL type 1, a non-IDR slice, while the flag claims a
    // keyframe. Sequence 2 is in order, so the mismatch is the only thing to refuse.
    EXPECT_FALSE(handle(wire(MessageType::access_unit, test::nal(0x41), kKeyframeFlag, 2)));
    EXPECT_EQ(error, "keyframe flag does not match IDR NAL presence");
    EXPECT_EQ(core.stats().invalid_access_units, 1u);
}

TEST_F(ReceiverCoreTest, ClosedQueueIsAProtocolError) {
    start_streaming(1);
    queue.close();
    EXPECT_FALSE(handle(access_unit_message(2, false)));
    EXPECT_EQ(error, "decode queue is closed");
}

TEST_F(ReceiverCoreTest, ResetForgetsConnectionButKeepsCounters) {
    start_streaming(10);
    queue.close();
    core.reset();
    EXPECT_FALSE(core.current_stream_config().has_value());
    // Unit 11 would have been next in order after 10, so only the forgotten configuration can
    // refuse it.
    EXPECT_FALSE(handle(access_unit_message(11, true)));
    EXPECT_EQ(error, "access unit arrived before stream config");
    ASSERT_TRUE(handle(config_message()));
    events.clear();
    // Sequencing starts over: an earlier number is no duplicate after a reset.
    ASSERT_TRUE(handle(access_unit_message(3, true)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::recovery_completed);
    // The generation goes on from 1 to 2 instead of restarting, so units of the two connections
    // carry different numbers. The two keyframes counted are 10 and 3; the refused 11 is not among
    // them.
    EXPECT_EQ(core.config_generation(), 2u);
    EXPECT_EQ(core.stats().keyframes, 2u);
}

// The sink runs with no lock held: it may read the core back, as the session's handler does.
TEST(ReceiverCore, SinkMayCallBackIntoTheCore) {
    DecodeQueue queue(4, 1 << 20);
    // The sink is created before the core exists, so it reaches the core through this pointer,
    // which must be set before the first message is handled.
    ReceiverCore* self = nullptr;
    std::vector<std::uint64_t> generations;
    ReceiverCore core(
        queue,
        [&](const ReceiverEvent&) {
            generations.push_back(self->config_generation());
            (void)self->current_stream_config();
            (void)self->stats();
        },
        kIdrCadenceToleranceUs);
    self = &core;
    std::string error;
    ASSERT_TRUE(core.handle_message(config_message(), 0, 0, error));
    ASSERT_TRUE(core.handle_message(access_unit_message(1, true), 0, 0, error));
    // One event comes from the config and one from the keyframe. Both read 1, so the new
    // generation is already in place when the configuration event is sent.
    EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 1}));
}

// Connection thread producing, decoder thread consuming, UI thread reading statistics.
TEST(ReceiverCore, ThreadsProduceConsumeAndObserve) {
    DecodeQueue queue(4, 33554432);
    std::atomic<std::uint64_t> event_count{0};
    ReceiverCore core(
        queue, [&](const ReceiverEvent&) { ++event_count; }, kIdrCadenceToleranceUs);
    std::atomic<bool> done{false};
    // A plain integer will do: the decoder thread alone writes it, and the test reads it after
    // join.
    std::uint64_t consumed = 0;
    std::thread decoder([&] {
        AccessUnit u;
        while (queue.pop(u)) ++consumed;
    });
    std::thread ui([&] {
        while (!done) {
            (void)core.stats();
            (void)core.current_stream_config();
            (void)queue.stats();
        }
    });
    std::string error;
    ASSERT_TRUE(core.handle_message(config_message(), 0, 0, error));
    for (std::uint64_t s = 1; s <= 5000; ++s) {
        // Units 1, 61, 121 and so on are keyframes. They lie 60 * 16666 = 999960 microseconds
        // apart, within the 1.5 second tolerance.
        ASSERT_TRUE(core.handle_message(access_unit_message(s, s % 60 == 1, s * 16666), 0, 0, error))
            << error;
    }
    done = true;
    ui.join();
    // The decoder leaves its loop when pop returns false, which needs the queue closed, so closing
    // has to come before its join.
    queue.close();
    decoder.join();
    const auto q = queue.stats();
    EXPECT_EQ(core.stats().access_units, 5000u);
    EXPECT_EQ(q.pushed + q.dropped, 5000u);
    EXPECT_LE(consumed, q.pushed);
    // Each pushed unit was either popped or flushed, and what close threw away is in the flushed
    // count.
    EXPECT_EQ(consumed + q.flushed, q.pushed);
}

}  // namespace
}  // namespace velmo::core
