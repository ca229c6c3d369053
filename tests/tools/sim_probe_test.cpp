// The simulator against the probe, in one process: every scripted fault must show up as the
// counters, events and disconnect reasons the receiver core is meant to report.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tools/phone_sim/phone_simulator.h"
#include "tools/stream_probe/stream_probe.h"

namespace velmo::tools {
namespace {

using Kind = core::ReceiverEvent::Kind;

// Both ends' account of one run, so that a test can compare what was sent with what was received.
struct Outcome {
    ProbeSummary probe;
    PhoneSimulator::Stats sim;
};

// Port 0 lets the system pick a free port, so parallel tests do not collide. At 240 FPS a test
// with 120 units streams for about half a second.
PhoneSimOptions small_stream(std::uint64_t units, int connections = 1) {
    PhoneSimOptions o;
    o.port = 0;
    o.stream = H264StreamParams{64, 48, 240, 1};
    o.units_per_connection = units;
    o.max_connections = connections;
    return o;
}

// A spec that does not parse fails the test but is left out of the list, so the run still goes
// ahead with the others.
std::vector<Fault> faults(std::initializer_list<const char*> specs) {
    std::vector<Fault> out;
    for (const char* spec : specs) {
        std::string error;
        auto fault = parse_fault(spec, error);
        EXPECT_TRUE(fault.has_value()) << error;
        if (fault) out.push_back(*fault);
    }
    return out;
}

// Runs the simulator on its own thread and the probe on the caller's. Failures are recorded with
// EXPECT because the ASSERT macros need a function that returns void.
Outcome run(PhoneSimOptions sim_options, ProbeOptions probe_options = {}) {
    std::string error;
    EXPECT_TRUE(session::TcpSocket::start_networking(error)) << error;
    PhoneSimulator sim(sim_options);
    EXPECT_TRUE(sim.listen(error)) << error;
    std::thread server([&] { sim.run(); });
    // Read after listen(), since the real port is unknown before the system has chosen one.
    probe_options.port = sim.port();
    probe_options.status_lines = false;
    // Zero counts as not set. The probe then stops after as many connections as the simulator
    // serves, which is what ends a run before the duration does.
    if (probe_options.max_connections == 0) probe_options.max_connections = sim_options.max_connections;
    if (probe_options.duration_s == 0) probe_options.duration_s = 20;  // a safety net only
    StreamProbe probe(probe_options);
    EXPECT_TRUE(probe.run(error)) << error;
    sim.stop();
    server.join();
    // The simulator's figures are read after the join, so its thread can no longer change them.
    return {probe.summary(), sim.stats()};
}

// Compares whole texts, not parts, so a change in an event's wording fails the tests that look for
// it.
bool has_event(const ProbeSummary& s, const std::string& text) {
    return std::find(s.event_texts.begin(), s.event_texts.end(), text) != s.event_texts.end();
}

TEST(SimProbe, CleanStreamArrivesWhole) {
    // 60 FPS leaves the consumer 64 ms of queue, so a loaded machine (sanitizers, parallel tests)
    // cannot turn a scheduling hiccup into a drop.
    PhoneSimOptions options = small_stream(120);
    // 120 units at this rate take two seconds.
    options.stream.fps_numerator = 60;
    const Outcome o = run(options);
    EXPECT_EQ(o.probe.connections, 1u);
    EXPECT_EQ(o.probe.core.access_units, 120u);
    EXPECT_EQ(o.probe.consumed_units, 120u);
    // The expected number comes from the sender, so the test does not depend on how often the
    // simulator places keyframes.
    EXPECT_EQ(o.probe.core.keyframes, o.sim.keyframes_sent);
    // The three counts are added because the sum is zero only when each of them is.
    EXPECT_EQ(
        o.probe.core.sequence_gaps + o.probe.core.reordered_or_duplicate + o.probe.core.invalid_access_units,
        0u);
    EXPECT_EQ(o.probe.queue.dropped, 0u);
    // Comparing the whole vector also checks that there was just one disconnect.
    ASSERT_EQ(o.probe.disconnect_reasons, std::vector<std::string>{"phone closed the TCP connection"});
    EXPECT_EQ(o.sim.clock_sync_requests, 1u);
    EXPECT_TRUE(o.probe.clock_offset_us.has_value());
    EXPECT_TRUE(has_event(o.probe,
                          "stream_configured: 64x48 @ 60/1 FPS, rotation 0 degrees clockwise, mirror false"));
    // The receiver waits for an IDR even at the start of a clean stream, so one completed recovery
    // is normal.
    EXPECT_TRUE(has_event(o.probe, "recovery_completed: decoder continuity restored at IDR"));
    ASSERT_TRUE(o.probe.last_config.has_value());
    EXPECT_EQ(o.probe.last_config->width, 64);
}

TEST(SimProbe, SequenceFaultsAreCountedAndRecovered) {
    // A gap of 2 is one gap with two missing units. In the reorder case the later unit comes first
    // and looks like a gap of one, and the unit held back then counts as a reorder, hence 1, 1, 1.
    const struct {
        const char* fault;
        std::uint64_t gaps, missing, reorders;
        const char* event;
    } cases[] = {
        {"gap@10:2", 1, 2, 0, "recovery_started: sequence gap of 2; waiting for IDR"},
        {"duplicate@10", 0, 0, 1, "recovery_started: reordered or duplicate access unit; waiting for IDR"},
        {"reorder@10", 1, 1, 1, "recovery_started: reordered or duplicate access unit; waiting for IDR"},
    };
    for (const auto& c : cases) {
        PhoneSimOptions options = small_stream(100);
        options.faults = faults({c.fault});
        const Outcome o = run(options);
        SCOPED_TRACE(c.fault);
        EXPECT_EQ(o.probe.core.sequence_gaps, c.gaps);
        EXPECT_EQ(o.probe.core.missing_access_units, c.missing);
        EXPECT_EQ(o.probe.core.reordered_or_duplicate, c.reorders);
        EXPECT_TRUE(has_event(o.probe, c.event));
        // Recovery asks for a keyframe, and the stream resumes at it.
        EXPECT_GE(o.sim.keyframe_requests, 3u);
        // The first completion belongs to the start of the stream, the second to the recovery from
        // the fault.
        EXPECT_GE(o.probe.events.at(Kind::recovery_completed), 2u);
        // Units that arrive while the receiver waits for an IDR are counted by the core but not
        // handed to the consumer.
        EXPECT_LT(o.probe.consumed_units, o.probe.core.access_units);
        EXPECT_EQ(o.probe.disconnect_reasons, std::vector<std::string>{"phone closed the TCP connection"});
    }
}

TEST(SimProbe, ProtocolErrorsDropTheConnectionWithTheirText) {
    // The first three faults are refused without counting as an invalid access unit. The last two
    // concern the contents of the unit, and so the count of invalid ones goes up by one.
    const struct {
        const char* fault;
        const char* reason;
        std::uint64_t invalid;
    } cases[] = {
        {"bad-magic@5", "wire magic is not VELM", 0},
        {"bad-version@5", "unsupported wire version 2", 0},
        {"oversized@5", "payload exceeds 16 MiB safety limit", 0},
        {"invalid-annexb@5", "Annex B payload must begin with a four-byte start code", 1},
        {"keyframe-flag@5", "keyframe flag does not match IDR NAL presence", 1},
    };
    for (const auto& c : cases) {
        PhoneSimOptions options = small_stream(50);
        options.faults = faults({c.fault});
        const Outcome o = run(options);
        SCOPED_TRACE(c.fault);
        // A single reason is expected because small_stream() allows one connection, so the probe
        // does not come back after the error.
        EXPECT_EQ(o.probe.disconnect_reasons, std::vector<std::string>{c.reason});
        // Units are numbered from zero: 0 to 4 arrive whole and number 5 carries the fault.
        EXPECT_EQ(o.probe.core.access_units, 5u);
        EXPECT_EQ(o.probe.core.invalid_access_units, c.invalid);
    }
}

TEST(SimProbe, RemoteErrorThenNewConfigurationsKeepStreaming) {
    PhoneSimOptions options = small_stream(120);
    // The three faults share one connection. The argument of rotate is in quarter turns, so 1
    // gives the 90 degrees expected below.
    options.faults = faults({"remote-error@10:camera busy", "rotate@30:1", "resize@60:96x64"});
    const Outcome o = run(options);
    EXPECT_TRUE(has_event(o.probe, "phone_error: camera busy"));
    EXPECT_TRUE(has_event(
        o.probe, "stream_configured: 64x48 @ 240/1 FPS, rotation 90 degrees clockwise, mirror false"));
    // The resize keeps the rotation set at unit 30: a new configuration carries over what the
    // fault did not change.
    EXPECT_TRUE(has_event(
        o.probe, "stream_configured: 96x64 @ 240/1 FPS, rotation 90 degrees clockwise, mirror false"));
    // One configuration at the start, one for the rotation and one for the new size.
    EXPECT_EQ(o.probe.events.at(Kind::stream_configured), 3u);
    // All the units arrive, so neither the reported phone error nor a new configuration costs data
    // or ends the connection.
    EXPECT_EQ(o.probe.core.access_units, 120u);
    ASSERT_TRUE(o.probe.last_config.has_value());
    EXPECT_EQ(o.probe.last_config->width, 96);
    EXPECT_EQ(o.probe.last_config->rotation_quarter_turns, 1);
    EXPECT_EQ(o.probe.disconnect_reasons, std::vector<std::string>{"phone closed the TCP connection"});
}

TEST(SimProbe, AbruptCloseReconnectsAndStreamsAgain) {
    // Two connections are allowed, which the probe takes over as its own limit in run().
    PhoneSimOptions options = small_stream(60, 2);
    options.faults = faults({"close@20"});
    const Outcome o = run(options);
    EXPECT_EQ(o.probe.connections, 2u);
    EXPECT_EQ(o.probe.reconnects, 1u);
    // The fault strikes in the first connection only: units 0 to 19 arrive, then the second
    // connection delivers its full 60. The core's count carries on across the reconnect.
    EXPECT_EQ(o.probe.core.access_units, 20u + 60u);
    EXPECT_EQ(o.probe.events.at(Kind::stream_configured), 2u);
    EXPECT_EQ(o.sim.clock_sync_requests, 2u) << "each connection starts with its own handshake";
}

TEST(SimProbe, SilentPhoneTimesOutTheHandshake) {
    PhoneSimOptions options = small_stream(10);
    // The simulator still answers the clock request but holds back the stream configuration, so
    // the handshake stays half done.
    options.faults = faults({"no-config"});
    const Outcome o = run(options);
    EXPECT_EQ(o.probe.disconnect_reasons, std::vector<std::string>{"stream-config handshake timed out"});
    EXPECT_EQ(o.probe.core.access_units, 0u);
    EXPECT_TRUE(o.probe.clock_offset_us.has_value()) << "clock answers alone do not satisfy the handshake";
}

TEST(SimProbe, ClockFaultsAreRejectedNotFatal) {
    for (const char* spec : {"clock-wrong", "clock-slow:600"}) {
        // 250 units at 240 FPS last just over a second, which leaves time for the clock answer to
        // come in and be judged before the stream ends.
        PhoneSimOptions options = small_stream(250);
        options.faults = faults({spec});
        const Outcome o = run(options);
        SCOPED_TRACE(spec);
        EXPECT_EQ(o.probe.clock_samples_rejected, 1u);
        // With its one sample rejected, the estimator has no offset at all rather than a doubtful
        // one.
        EXPECT_FALSE(o.probe.clock_offset_us.has_value());
        // The stream does not depend on the clock, so a rejected sample costs no units.
        EXPECT_EQ(o.probe.core.access_units, 250u);
    }
}

// Reversed phone times are malformed, not merely implausible: the core drops the connection.
TEST(SimProbe, ReversedClockAnswerIsAProtocolError) {
    PhoneSimOptions options = small_stream(250);
    options.faults = faults({"clock-reversed"});
    const Outcome o = run(options);
    EXPECT_EQ(o.probe.disconnect_reasons,
              std::vector<std::string>{"clock sync response has reversed phone timestamps"});
    // A count of zero tells this path from the one above: there the sample was judged and refused,
    // here the message itself was.
    EXPECT_EQ(o.probe.clock_samples_rejected, 0u) << "never reaches the estimator";
    EXPECT_FALSE(o.probe.clock_offset_us.has_value());
}

TEST(SimProbe, StallAndLateKeyframes) {
    // Keyframes 250 ms apart stay well within the 1.5 s tolerance even when a loaded machine (or a
    // sanitizer) slows the simulator several times; only the stall before the IDR at unit 100 pushes
    // one beyond it, and a slow machine only widens that gap.
    const struct {
        const char* stall;
        std::uint64_t warnings;
    } cases[] = {{"stall@100:1400", 1}, {nullptr, 0}};
    // At 200 FPS an IDR every 250 ms falls on each 50th unit, so unit 100 is one. The stall puts
    // it about 250 + 1400 = 1650 ms after the IDR at unit 50, past the 1500 ms tolerance, and only
    // that one interval is too long.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stall ? c.stall : "no stall");
        PhoneSimOptions options = small_stream(500);
        options.stream.fps_numerator = 200;
        options.idr_interval_ms = 250;
        if (c.stall) options.faults = faults({c.stall});
        const Outcome o = run(options);
        EXPECT_EQ(o.probe.core.idr_cadence_warnings, c.warnings);
        // The text has to appear exactly when the counter moved, so both cases check it.
        EXPECT_EQ(
            has_event(o.probe, "receiver_warning: IDR cadence exceeded configured 1.5 second tolerance"),
            c.warnings > 0);
        EXPECT_EQ(o.probe.core.access_units, 500u)
            << "a stall shorter than the time-outs keeps the connection";
        EXPECT_EQ(o.probe.disconnect_reasons, std::vector<std::string>{"phone closed the TCP connection"});
    }
}

// Units arrive about every 4 ms and the consumer takes 20 ms for each, so the bounded queue has to
// overflow. An IDR every 100 ms gives the stream frequent points at which to resume.
TEST(SimProbe, SlowDecoderOverflowsAndResumesAtIdr) {
    PhoneSimOptions options = small_stream(300);
    options.idr_interval_ms = 100;
    ProbeOptions probe;
    probe.consumer_delay_ms = 20;
    const Outcome o = run(options, probe);
    EXPECT_GT(o.probe.queue.flushed, 0u);
    EXPECT_TRUE(
        has_event(o.probe, "recovery_started: bounded decode queue overflow; dropped through next IDR"));
    // Each received unit was either pushed or dropped. Units flushed from the queue are already
    // contained in these two counts and would be counted twice if added.
    EXPECT_EQ(o.probe.queue.pushed + o.probe.queue.dropped, o.probe.core.access_units);
    EXPECT_LT(o.probe.consumed_units, 300u);
}

TEST(Faults, ParseAndRejectMalformed) {
    std::string error;
    auto gap = parse_fault("gap@12:3", error);
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->kind, Fault::Kind::sequence_gap);
    EXPECT_EQ(gap->unit, 12u);
    EXPECT_EQ(gap->argument, "3");
    for (const char* bad : {"gap@12", "gap:3", "warp@1", "close@x", "no-config@3", "stall@1:", "gap@1:x",
                            "clock-slow:-5", "rotate@1:9", "resize@1:big"}) {
        EXPECT_FALSE(parse_fault(bad, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
    // An unknown name lists the ones there are.
    EXPECT_FALSE(parse_fault("list", error));
    EXPECT_EQ(error.rfind("unknown fault 'list' (the faults: gap, duplicate, reorder, ", 0), 0u) << error;
    EXPECT_NE(error.find(", stall; see --help)"), std::string::npos) << error;
}

}  // namespace
}  // namespace velmo::tools
