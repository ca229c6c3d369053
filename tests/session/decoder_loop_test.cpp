// The decoder thread's decisions over a scripted session and decoder.
#include "session/decoder_loop.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_decoder_loop.h"

namespace velmo::session {
namespace {

using test::FakeLoopDecoder;
using test::FakeLoopSession;

core::AccessUnit unit(std::uint64_t sequence, std::uint64_t generation, bool keyframe = false) {
    core::AccessUnit u;
    u.timing.sequence = sequence;
    u.config_generation = generation;
    u.keyframe = keyframe;
    // The bytes are the same for all units, delta frames included; the tests steer the loop by the
    // keyframe flag and the generation, not by the payload.
    u.payload = {0, 0, 0, 1, 0x65};
    return u;
}

struct Rig {
    FakeLoopSession session;
    FakeLoopDecoder decoder;
    DecoderLoop loop{session, decoder};
    Rig() { session.mode = StreamMode{core::StreamConfig{}, 1, 1}; }
};

TEST(DecoderLoop, FirstKeyframeConfiguresOnceThenUnitsDecodeDirectly) {
    Rig r;
    for (std::uint64_t s = 1; s <= 3; ++s) r.loop.consume(unit(s, 1, s == 1));
    // Units 2 and 3 carry the same epoch and generation as the first, so they need neither a
    // rebuild nor a flush.
    EXPECT_EQ(r.decoder.configures, 1);
    EXPECT_EQ(r.decoder.resets, 0);
    EXPECT_EQ(r.decoder.decoded, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(r.decoder.submitted_ns.front(), r.session.now_ns) << "stamped before decode";
    EXPECT_EQ(r.session.keyframe_requests, 0);
}

TEST(DecoderLoop, StreamModeChanges) {
    Rig r;
    r.loop.consume(unit(1, 1, true));
    // Rotation only: same epoch, new generation: one flush, no rebuild.
    r.session.mode.generation = 2;
    r.loop.consume(unit(2, 2, true));
    EXPECT_EQ(r.decoder.configures, 1);
    EXPECT_EQ(r.decoder.resets, 1);
    ASSERT_EQ(r.session.count("decoder_stream_boundary_reset"), 1u);
    EXPECT_EQ(r.session.records.back().fields,
              (decltype(r.session.records.back().fields){{"stream_config_generation", "2"},
                                                         {"decoder_recreated", "false"},
                                                         {"pending_state", "flushed_before_IDR"}}));
    // New size: new epoch: rebuild, no reset record.
    r.session.mode = StreamMode{core::StreamConfig{}, 2, 3};
    r.loop.consume(unit(3, 3, true));
    EXPECT_EQ(r.decoder.configures, 2);
    // Still the one flush from the rotation: a rebuilt decoder holds no pictures of the old stream
    // that would need flushing.
    EXPECT_EQ(r.decoder.resets, 1);
    EXPECT_EQ(r.session.count("decoder_stream_boundary_reset"), 1u);
    // A unit queued before the newest configuration and taken after it.
    r.loop.consume(unit(4, 2));
    ASSERT_EQ(r.session.count("stale_stream_mode_frame_discarded"), 1u);
    EXPECT_EQ(r.session.records.back().fields,
              (decltype(r.session.records.back().fields){
                  {"frame_generation", "2"}, {"active_generation", "3"}, {"sequence", "4"}}));
    // The dropped unit leaves a gap that later units may refer to, so a keyframe is requested for
    // a clean restart.
    EXPECT_EQ(r.session.keyframe_requests, 1);
    EXPECT_EQ(r.session.discards, 1);
    EXPECT_EQ(r.decoder.decoded, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(DecoderLoop, FailureRows) {
    {
        SCOPED_TRACE("no configuration");
        Rig r;
        r.session.mode.config.reset();
        r.loop.consume(unit(1, 1, true));
        EXPECT_EQ(r.decoder.configures, 0);
        // Without a configuration the unit is dropped and a keyframe requested, but no record is
        // written.
        EXPECT_EQ(r.session.keyframe_requests, 1);
        EXPECT_EQ(r.session.discards, 1);
        EXPECT_TRUE(r.session.records.empty());
    }
    {
        SCOPED_TRACE("configuration fails");
        Rig r;
        r.decoder.configure_errors = {"query D3D11 video device for resolution probe failed (0x80004002)"};
        r.loop.consume(unit(1, 1, true));
        EXPECT_EQ(r.session.state, SessionState::error);
        EXPECT_EQ(r.session.message, "query D3D11 video device for resolution probe failed (0x80004002)");
        EXPECT_EQ(r.session.count("decoder_configuration_failed"), 1u);
        EXPECT_EQ(r.session.keyframe_requests, 1);
        EXPECT_TRUE(r.decoder.decoded.empty());
    }
    {
        SCOPED_TRACE("boundary reset fails");
        Rig r;
        r.loop.consume(unit(1, 1, true));
        r.session.mode.generation = 2;
        r.decoder.reset_errors = {"flush decoder at stream boundary failed (0x80004005)"};
        r.loop.consume(unit(2, 2, true));
        EXPECT_EQ(r.session.state, SessionState::error);
        // The flush failed, so unit 2 must not be treated as having crossed the boundary; the
        // generation stays pending for the next unit.
        EXPECT_EQ(r.session.count("decoder_stream_boundary_reset_failed"), 1u);
        EXPECT_EQ(r.session.keyframe_requests, 1);
        // The next unit tries again, and success restores the streaming state this loop took.
        r.loop.consume(unit(3, 2, true));
        EXPECT_EQ(r.decoder.resets, 2);
        EXPECT_EQ(r.session.state, SessionState::streaming);
        EXPECT_EQ(r.session.message, "Streaming");
    }
    {
        SCOPED_TRACE("decode fails");
        Rig r;
        r.decoder.decode_errors = {"H.264 ProcessInput failed (0x80004005)"};
        r.loop.consume(unit(1, 1, true));
        // The decoder is told to recover once, and the keyframe gives it a point to resume from.
        EXPECT_EQ(r.decoder.recoveries, 1);
        EXPECT_EQ(r.session.keyframe_requests, 1);
        EXPECT_EQ(r.session.count("decode_failed"), 1u);
        EXPECT_EQ(r.session.state, SessionState::streaming) << "a failed decode does not change the state";
    }
}

TEST(DecoderLoop, LastingConfigurationFailureIsRetriedOnceASecond) {
    Rig r;
    // More errors than the 42 attempts below use up, so no configuration succeeds in this test.
    r.decoder.configure_errors = std::deque<std::string>(100, "GPU/driver does not expose ...");
    for (int i = 0; i < 30; ++i) {  // 30 units inside one second
        r.loop.consume(unit(static_cast<std::uint64_t>(i), 1, true));
        r.session.now_ns += 30'000'000;
    }
    // The units come at 0, 30, ... 870 ms, all within a second of the first failure. They are
    // still taken and dropped, which gives 30 discards, but the keyframe request goes with the
    // attempt, so there is one and not thirty.
    EXPECT_EQ(r.decoder.configures, 1) << "no second attempt within the second";
    EXPECT_EQ(r.session.keyframe_requests, 1);
    EXPECT_EQ(r.session.discards, 30);
    // The clock stood at 900 ms after the loop; 1100 ms is past the retry interval.
    r.session.now_ns += 200'000'000;
    r.loop.consume(unit(31, 1, true));
    EXPECT_EQ(r.decoder.configures, 2);
    // Identical failures are logged at the first and every thirtieth.
    for (int i = 0; i < 40; ++i) {
        r.session.now_ns += kConfigurationRetryNs;
        r.loop.consume(unit(100, 1, true));
    }
    EXPECT_EQ(r.decoder.configures, 42);
    // Two attempts above and forty here make 42 failures with one text; the next record would come
    // at the 60th.
    EXPECT_EQ(r.session.count("decoder_configuration_failed"), 2u) << "1st and 30th";
}

TEST(DecoderLoop, PhoneErrorIsNeverOverwrittenByARecovery) {
    Rig r;
    r.decoder.configure_errors = {"configuration failed"};
    r.loop.consume(unit(1, 1, true));
    // Replaces the loop's own error while the decoder is still unconfigured. The single scripted
    // failure is used up, so the next attempt succeeds, and the loop may clear an error only if it
    // is the one it set.
    r.session.set_state(SessionState::error, "camera busy");  // the phone's own error
    r.session.now_ns += kConfigurationRetryNs;
    r.loop.consume(unit(2, 1, true));
    EXPECT_EQ(r.decoder.configures, 2);
    EXPECT_EQ(r.session.message, "camera busy");
}

TEST(DecoderLoop, LostTransformRebuildsAtTheNextUnit) {
    Rig r;
    r.loop.consume(unit(1, 1, true));
    r.decoder.transform_lost_on_failure = true;
    r.decoder.decode_errors = {"hardware MFT failed (x); DXVA system-MFT fallback also failed (y)"};
    r.loop.consume(unit(2, 1));
    // The transform is reported present again before unit 3 arrives, so the second configuration
    // shows that the loop noted the loss when unit 2 failed.
    r.decoder.has_transform = true;
    r.loop.consume(unit(3, 1, true));
    EXPECT_EQ(r.decoder.configures, 2) << "the same epoch is configured again";
    EXPECT_EQ(r.decoder.decoded, (std::vector<std::uint64_t>{1, 3}));
}

// Of each text the first and every 30th, counted per text: two codes that alternate fold as
// well as one (they used to give a record each time). And whatever the texts, no more than
// ten records in a second.
TEST(RepeatLimiter, FirstAndEveryThirtiethOfEachTextWithinABudgetPerSecond) {
    RepeatLimiter limiter;
    std::vector<int> logged;
    std::int64_t now = 0;
    for (int i = 1; i <= 61; ++i, now += 100'000'000)
        if (limiter.should_log("same", now)) logged.push_back(i);
    EXPECT_EQ(logged, (std::vector<int>{1, 30, 60}));
    EXPECT_TRUE(limiter.should_log("different", now));
    EXPECT_FALSE(limiter.should_log("same", now)) << "the 62nd of its text";

    RepeatLimiter alternating;
    int written = 0;
    for (int i = 0; i < 3000; ++i, now += 10'000'000)
        written += alternating.should_log(i % 2 == 0 ? "code 0x80004005" : "code 0x8007000E", now);
    EXPECT_EQ(written, 2 * (1 + 1500 / 30));

    RepeatLimiter unique;
    written = 0;
    for (int i = 0; i < 1000; ++i) written += unique.should_log("failure " + std::to_string(i), now);
    EXPECT_EQ(written, 10) << "one second's budget";
    EXPECT_TRUE(unique.should_log("failure 1000", now + 1'000'000'000)) << "the next second";
}

}  // namespace
}  // namespace velmo::session
