// The connection loop over a scripted connection and a virtual clock: waits, states, records
// and bytes on the wire, without sockets or real time.
#include "session/connection_loop.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/core/wire_test_util.h"
#include "tests/fakes/scripted_connection.h"

namespace velmo::session {
namespace {

using core::MessageType;
using core::test::Bytes;
using test::ScriptedConnectionPlan;
using test::ScriptedHost;
using test::ScriptedStep;
using State = ScriptedHost::State;

// The port in this text has to match the settings that run passes, because states are compared
// with their whole message.
const std::string kTarget = "Connecting to 127.0.0.1:57321";
const std::string kRefused = "connect failed (Winsock 10061)";

// Runs the loop to the end of the host's script, with the session's keyframe rule in the sink.
void run(ScriptedHost& host) {
    core::DecodeQueue queue(4, 33554432);
    // Shared between the event sink, which sets it, and the loop, which answers a set flag with a
    // keyframe request. The sink holds it by reference, so it is declared before the core and
    // outlives it.
    std::atomic<bool> keyframe_pending{false};
    core::ReceiverCore core(
        queue,
        [&](const core::ReceiverEvent& e) {
            if (event_requests_keyframe(e.kind)) keyframe_pending = true;
        },
        core::kIdrCadenceToleranceUs);
    ClockSync clock;
    run_connection_loop(host, core, clock, keyframe_pending, ConnectionLoopSettings{57321});
}

Bytes config() {
    return core::test::message(MessageType::stream_config, core::test::stream_config_payload());
}

// The payload is three big-endian 64-bit values: the echoed request time, then the phone's receive
// and send times. The last two are equal, so the phone appears to answer in no time. The echo has
// to equal the stamp of the outstanding request for ClockSync to take the reply.
Bytes clock_reply(std::uint64_t echo) {
    Bytes payload;
    core::append_be<std::uint64_t>(payload, echo);
    core::append_be<std::uint64_t>(payload, 5000);
    core::append_be<std::uint64_t>(payload, 5000);
    return core::test::message(MessageType::clock_sync_response, payload);
}

// No plan means that the connect itself fails, with the text as its error.
ScriptedHost::Attempt refused() {
    return {std::nullopt, kRefused};
}

// fail_send_at counts sends from zero: 0 is the hello, 1 the handshake's keyframe request, 2 the
// clock request, and 3 the first send after the handshake. With -1 no send fails.
ScriptedHost::Attempt connection(std::vector<ScriptedStep> steps, int fail_send_at = -1) {
    return {ScriptedConnectionPlan{std::move(steps), fail_send_at, "send failed (Winsock 10054)"}, ""};
}

TEST(ConnectionLoop, RefusedAttemptsBackOffUpToThreeSeconds) {
    ScriptedHost host;
    for (int i = 0; i < 7; ++i) host.attempts.push_back(refused());
    run(host);
    // The wait doubles from 250 until the next step, 4000, would pass the cap of 3000, where it
    // stays. Each attempt gives two states, one before the connect and one with its error, hence
    // 14 for seven attempts.
    EXPECT_EQ(host.waits_ms, (std::vector<int>{250, 500, 1000, 2000, 3000, 3000, 3000}));
    ASSERT_EQ(host.states.size(), 14u);
    for (std::size_t i = 0; i < host.states.size(); i += 2) {
        EXPECT_EQ(host.states[i], (State{SessionState::connecting, kTarget})) << i;
        EXPECT_EQ(host.states[i + 1], (State{SessionState::reconnecting, kRefused})) << i;
    }
    EXPECT_EQ(host.reconnect_count, 0u);
    EXPECT_TRUE(host.records.empty());
}

TEST(ConnectionLoop, AfterADisconnectPausesThenBacksOffFromHalfASecond) {
    ScriptedHost host;
    host.attempts.push_back(connection({ScriptedStep::data(config()), ScriptedStep::closed()}));
    host.attempts.push_back(refused());
    host.attempts.push_back(refused());
    run(host);
    // The pause after the disconnect is itself the first step of the back-off, so the first
    // refusal waits 500 and not 250 again.
    EXPECT_EQ(host.waits_ms, (std::vector<int>{250, 500, 1000}));
    // Counts the connection that was lost, not the two attempts that were refused after it.
    EXPECT_EQ(host.reconnect_count, 1u);
    EXPECT_EQ(host.streams_lost, 1u);
    // Once a connection has existed, a new attempt is announced as reconnecting with the target
    // text; the state connecting belongs to the time before the first one.
    const std::vector<State> want = {
        {SessionState::connecting, kTarget},
        {SessionState::handshake, "Connected; waiting for stream config"},
        {SessionState::reconnecting, "phone closed the TCP connection"},
        {SessionState::reconnecting, kTarget},
        {SessionState::reconnecting, kRefused},
        {SessionState::reconnecting, kTarget},
        {SessionState::reconnecting, kRefused},
    };
    EXPECT_EQ(host.states, want);
    EXPECT_EQ(host.events(), (std::vector<std::string>{"tcp_connected", "tcp_disconnected"}));
    EXPECT_EQ(host.records[0].fields, (decltype(host.records[0].fields){{"host", "127.0.0.1"}}));
    EXPECT_EQ(host.records[1].fields,
              (decltype(host.records[1].fields){{"reason", "phone closed the TCP connection"}}));
}

TEST(ConnectionLoop, TunnelFailuresRetryEveryTwoSecondsWithoutTouchingTheBackOff) {
    const std::string waiting =
        "Waiting for iPhone \u2014 connect USB, unlock the phone, open Velmo, and approve Trust This "
        "Computer.";
    const std::string missing =
        "Bundled iproxy.exe was not found beside velmo_preview.exe. Rebuild with a valid "
        "VELMO_LIBIMOBILEDEVICE_DIR.";
    ScriptedHost host;
    host.use_tunnel = true;
    host.tunnel_results = {{TunnelStart::no_device, waiting}, {TunnelStart::failed, missing},
                           {TunnelStart::failed, missing},    {TunnelStart::failed, missing},
                           {TunnelStart::started, ""}};
    host.attempts.push_back(refused());
    run(host);
    EXPECT_EQ(host.tunnel_starts, 5);
    EXPECT_EQ(host.waits_ms, (std::vector<int>{2000, 2000, 2000, 2000, 250}));
    // The cause reaches the log once, not with every retry.
    std::vector<ScriptedHost::Record> failures;
    for (const auto& r : host.records)
        if (r.event == "tunnel_start_failed") failures.push_back(r);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].level, "warning");
    EXPECT_EQ(failures[0].fields, (std::vector<std::pair<std::string, std::string>>{{"reason", missing}}));
    host.states.erase(host.states.begin() + 3, host.states.begin() + 7);  // the two repeats
    const std::vector<State> want = {
        {SessionState::starting_usb, "Starting iproxy USB tunnel"},
        {SessionState::waiting_for_iphone, waiting},
        {SessionState::starting_usb, "Starting iproxy USB tunnel"},
        {SessionState::error, missing},
        {SessionState::starting_usb, "Starting iproxy USB tunnel"},
        {SessionState::connecting, kTarget},
        {SessionState::reconnecting, kRefused},
    };
    EXPECT_EQ(host.states, want);
    EXPECT_EQ(host.reconnect_count, 0u);
}

TEST(ConnectionLoop, HandshakeBytesInOrderThenAKeyframeRequestPerSetFlag) {
    ScriptedHost host;
    Bytes two_configs = config();
    const Bytes again = config();
    two_configs.insert(two_configs.end(), again.begin(), again.end());
    const Bytes ordinary = core::test::message(MessageType::access_unit, core::test::nal(0x41), 0, 1);
    host.attempts.push_back(
        connection({ScriptedStep::data(two_configs), ScriptedStep::data(ordinary), ScriptedStep::closed()}));
    run(host);
    ASSERT_GE(host.sent.size(), 3u);
    EXPECT_EQ(host.sent[0], core::make_hello_message());
    EXPECT_EQ(host.sent[1], core::make_keyframe_request());
    // The virtual clock starts at 1 s, which is 1'000'000 µs.
    EXPECT_EQ(host.sent[2], core::make_clock_sync_request(1'000'000)) << "stamped with monotonic_us()";
    // Each configuration set the flag once; the ordinary unit set nothing.
    EXPECT_EQ(host.sent_of(MessageType::keyframe_request), 3u);
    // Hello, clock request and three keyframe requests.
    EXPECT_EQ(host.sent.size(), 5u);
    EXPECT_EQ(host.socket_bytes, two_configs.size() + ordinary.size());
}

TEST(ConnectionLoop, DisconnectReasons) {
    Bytes bad_magic = config();
    bad_magic[0] = 'X';
    // In the last row the three handshake sends succeed, and send 3, the keyframe request that the
    // configuration triggers, is the one to fail.
    const struct {
        const char* name;
        std::vector<ScriptedStep> steps;
        int fail_send_at;
        std::string reason;
    } cases[] = {
        {"phone closes",
         {ScriptedStep::data(config()), ScriptedStep::closed()},
         -1,
         "phone closed the TCP connection"},
        {"receive error",
         {ScriptedStep::data(config()), ScriptedStep::failed("recv failed (Winsock 10054)")},
         -1,
         "recv failed (Winsock 10054)"},
        {"framing error", {ScriptedStep::data(bad_magic)}, -1, "wire magic is not VELM"},
        {"keyframe request cannot be sent", {ScriptedStep::data(config())}, 3, "send failed (Winsock 10054)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host;
        host.attempts.push_back(connection(c.steps, c.fail_send_at));
        run(host);
        // The same text has to reach three places unchanged: the end of the connection, the state
        // shown while reconnecting, and the final log record.
        EXPECT_EQ(host.ended_reasons, std::vector<std::string>{c.reason});
        ASSERT_FALSE(host.states.empty());
        EXPECT_EQ(host.states.back(), (State{SessionState::reconnecting, c.reason}));
        ASSERT_FALSE(host.records.empty());
        EXPECT_EQ(host.records.back().event, "tcp_disconnected");
        EXPECT_EQ(host.records.back().fields, (decltype(host.records.back().fields){{"reason", c.reason}}));
    }
}

TEST(ConnectionLoop, FailedHandshakeSendIsLoggedAndEndsTheConnection) {
    ScriptedHost host;
    host.attempts.push_back(connection({ScriptedStep::data(config())}, 1));
    run(host);
    EXPECT_EQ(host.sent.size(), 1u) << "only the hello went out";
    // The connection is logged before the handshake starts, so a failed handshake still leaves a
    // matching pair of connect and disconnect records with the cause between them.
    EXPECT_EQ(host.events(),
              (std::vector<std::string>{"tcp_connected", "handshake_send_failed", "tcp_disconnected"}));
    EXPECT_EQ(host.records[1].fields,
              (decltype(host.records[1].fields){{"error", "send failed (Winsock 10054)"}}));
    EXPECT_EQ(host.ended_reasons, std::vector<std::string>{"send failed (Winsock 10054)"});
}

TEST(ConnectionLoop, NoConfigurationFiveSecondsAfterTheHandshakeDespiteClockReplies) {
    ScriptedHost host;
    std::vector<ScriptedStep> steps = {ScriptedStep::data(clock_reply(1'000'000))};
    // More silence than the deadline needs: the connection ends after ten of these, and the rest
    // stay unused.
    for (int i = 0; i < 20; ++i) steps.push_back(ScriptedStep::timeout());
    host.attempts.push_back(connection(steps));
    run(host);
    EXPECT_EQ(host.ended_reasons, std::vector<std::string>{"stream-config handshake timed out"});
    // Ten silent half seconds after the reply: the deadline fell on the tenth.
    EXPECT_EQ(host.now_ns, 1'000'000'000 + 1'000'000 + 5'000'000'000 + 250'000'000);
    EXPECT_EQ(host.waits_ms, std::vector<int>{250}) << "the phone spoke: the normal pause";
}

// Once configured, a phone that sends nothing complete for 10 s is given up: silent, or one
// message dripping in. A live phone answers the 5 s clock requests, so one that sends no
// pictures, or freezes for 8 s and resumes, stays.
TEST(ConnectionLoop, APhoneThatStopsSendingAfterItsConfigurationIsGivenUp) {
    const auto timeouts = [](int n) { return std::vector<ScriptedStep>(static_cast<std::size_t>(n), ScriptedStep::timeout()); };
    const auto join = [](std::vector<std::vector<ScriptedStep>> parts) {
        std::vector<ScriptedStep> all;
        for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    std::vector<ScriptedStep> drip;
    const Bytes unit = core::test::message(MessageType::access_unit, Bytes(4096, 0), 0, 1);
    for (std::size_t i = 0; i < 20; ++i) drip.push_back(ScriptedStep::data(Bytes{unit[i]}, 2000));
    std::vector<ScriptedStep> answering;
    for (int i = 0; i < 12; ++i) {
        answering.push_back(ScriptedStep::data(clock_reply(1'000'000), 1));
        for (int j = 0; j < 10; ++j) answering.push_back(ScriptedStep::timeout());
    }
    const struct {
        const char* name;
        std::vector<ScriptedStep> steps;
        std::string reason;
        std::int64_t ends_after_config_ms;  // -1: not checked
    } cases[] = {
        {"silent", join({{ScriptedStep::data(config())}, timeouts(60)}), "phone stopped sending for 10 s", 10'000},
        {"a byte every 2 s", join({{ScriptedStep::data(config())}, drip}),
         "phone's message has been arriving for more than 10 s", 10'000},
        {"answers its clock requests, no pictures", join({{ScriptedStep::data(config())}, answering}),
         "phone closed the TCP connection", -1},
        {"frozen for 8 s, then answers", join({{ScriptedStep::data(config())}, timeouts(16),
                                               {ScriptedStep::data(clock_reply(1'000'000))}, timeouts(16)}),
         "phone closed the TCP connection", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host;
        host.attempts.push_back(connection(c.steps));
        run(host);
        EXPECT_EQ(host.ended_reasons, std::vector<std::string>{c.reason});
        ASSERT_GE(host.states.size(), 3u);
        EXPECT_EQ(host.states[2], (State{SessionState::reconnecting, c.reason}));
        if (c.ends_after_config_ms >= 0) {
            // The configuration arrived 1 ms into the connection; the pause of 250 ms follows.
            EXPECT_EQ(host.now_ns - 250'000'000, 1'000'000'000 + 1'000'000 + c.ends_after_config_ms * 1'000'000);
        }
    }
}

TEST(ConnectionLoop, ConnectionsThatEndWithoutAMessageBackOffLikeRefusedOnes) {
    ScriptedHost host;
    for (int i = 0; i < 6; ++i) host.attempts.push_back(connection({}));
    run(host);
    // A TCP connection alone does not restart the back-off; a message from the phone does.
    // Otherwise a port that accepts and closes at once would be retried every 250 ms.
    EXPECT_EQ(host.waits_ms, (std::vector<int>{250, 500, 1000, 2000, 3000, 3000}));
    // Unlike refused attempts, these were established, so each counts as a reconnect.
    EXPECT_EQ(host.reconnect_count, 6u);
    EXPECT_EQ(host.connections_begun, 6u);
}

// iproxy accepts and closes every connection when the phone or Apple's service is gone, and
// never exits: connections that keep closing before the phone's first message (five or more in
// a row, over at least 5 s) end the tunnel, so that discovery runs again. Silent closes without
// a tunnel, or with a word from the phone among them, never do.
TEST(ConnectionLoop, ConnectionsThatKeepClosingSilentlyEndTheTunnel) {
    const std::string waiting =
        "Waiting for iPhone \u2014 connect USB, unlock the phone, open Velmo, and approve Trust This "
        "Computer.";
    const auto silent = [] { return connection({}); };
    const auto spoke = [] { return connection({ScriptedStep::data(config()), ScriptedStep::closed()}); };
    const struct {
        const char* name;
        bool tunnel;
        std::vector<ScriptedHost::Attempt> attempts;
        int stops;
    } cases[] = {
        // The fifth close comes 3.75 s after the first (waits 500, 1000, 2000): too soon.
        {"five within 5 s", true, {silent(), silent(), silent(), silent(), silent()}, 0},
        {"six, the last 6.75 s after the first", true, {silent(), silent(), silent(), silent(), silent(), silent()}, 1},
        {"a word from the phone in between",
         true,
         {silent(), silent(), silent(), spoke(), silent(), silent(), silent(), silent()},
         0},
        {"no tunnel", false, {silent(), silent(), silent(), silent(), silent(), silent(), silent()}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host;
        host.use_tunnel = c.tunnel;
        host.tunnel_results = {{TunnelStart::started, ""}, {TunnelStart::no_device, waiting}};
        for (const auto& attempt : c.attempts) host.attempts.push_back(attempt);
        run(host);
        EXPECT_EQ(host.tunnel_stops, c.stops);
        if (c.stops == 0) continue;
        EXPECT_EQ(host.tunnel_starts, 2) << "discovery ran again";
        EXPECT_EQ(host.states.back(), (State{SessionState::waiting_for_iphone, waiting}));
        const auto stopped = std::find_if(host.records.begin(), host.records.end(),
                                          [](const auto& r) { return r.event == "iproxy_stopped"; });
        ASSERT_NE(stopped, host.records.end());
        EXPECT_EQ(stopped->level, "warning");
        EXPECT_EQ(host.waits_ms, (std::vector<int>{250, 500, 1000, 2000, 3000, 3000, 2000}))
            << "the back-off is unchanged; then the tunnel's retry";
    }
}

TEST(ConnectionLoop, StopRacingTheConnectSkipsTheHandshake) {
    ScriptedHost host;
    host.stop_on_attach = true;
    host.attempts.push_back(connection({ScriptedStep::data(config())}));
    run(host);
    EXPECT_TRUE(host.sent.empty());
    // Not even tcp_connected is logged, as the stop is noticed before the connection is begun.
    EXPECT_TRUE(host.records.empty());
    EXPECT_EQ(host.connections_begun, 0u);
    EXPECT_TRUE(host.waits_ms.empty());
}

TEST(ConnectionLoop, StopWhileStreamingEndsWithoutAReconnect) {
    ScriptedHost host;
    host.attempts.push_back(connection({ScriptedStep::data(config()), ScriptedStep::stop()}));
    host.attempts.push_back(refused());  // never tried
    run(host);
    // An empty reason marks an end that was asked for, which is why no reconnect and no lost
    // stream are counted.
    EXPECT_EQ(host.ended_reasons, std::vector<std::string>{""});
    EXPECT_EQ(host.reconnect_count, 0u);
    EXPECT_EQ(host.streams_lost, 0u);
    EXPECT_EQ(host.events(), (std::vector<std::string>{"tcp_connected", "receive_stopped"}));
    // The second attempt is still in the script, so the loop left without connecting again.
    EXPECT_EQ(host.attempts.size(), 1u);
}

// What the stop did to a receive waiting on a silent phone: woken by the socket's shutdown, or
// left to wait out its 500 ms.
TEST(ConnectionLoop, StopInASilentReceiveSaysWhatWokeIt) {
    struct Row {
        ScriptedStep::Kind then;
        std::int64_t stop_at_ms, takes_ms;
        const char *result, *woke_ms, *silent_ms;
    };
    // woke_ms is the time from the stop to the end of the receive: 201 - 200 = 1 in the first row,
    // 500 - 100 = 400 in the second. silent_ms runs from the last data to the stop and includes
    // the 500 ms timeout before it: 500 + 200 = 700 and 500 + 100 = 600.
    const Row rows[] = {
        {ScriptedStep::Kind::closed, 200, 201, "closed", "1", "700"},    // the shutdown woke it
        {ScriptedStep::Kind::timeout, 100, 500, "timeout", "400", "600"},  // it did not
    };
    for (const Row& row : rows) {
        ScriptedHost host;
        host.attempts.push_back(connection(
            {ScriptedStep::data(config()), ScriptedStep::timeout(), ScriptedStep::stop(row.then, row.stop_at_ms, row.takes_ms)}));
        run(host);
        ASSERT_EQ(host.events().back(), "receive_stopped") << row.result;
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"result", row.result}, {"woke_ms", row.woke_ms}, {"silent_ms", row.silent_ms}, {"receive_wait_ms", "500"}};
        EXPECT_EQ(host.records.back().fields, expected);
        EXPECT_EQ(host.records.back().level, "info");
    }
}

TEST(ConnectionLoop, TunnelFailureStateFollowsTheKind) {
    // A missing phone is something the user can put right, so it is shown as waiting; a tunnel
    // that cannot run is shown as an error. The loop retries both.
    EXPECT_EQ(tunnel_failure_state(TunnelStart::no_device), SessionState::waiting_for_iphone);
    EXPECT_EQ(tunnel_failure_state(TunnelStart::failed), SessionState::error);
}

}  // namespace
}  // namespace velmo::session
