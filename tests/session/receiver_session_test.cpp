// ReceiverSession under Wine: an in-process phone simulator, the fake idevice_id, the fake
// iproxy forwarding to the simulator, and a decoder that records what reaches it.
#include "session/receiver_session.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "diagnostics/utf16.h"
#include "session/tcp_socket.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_tools.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/scoped_environment.h"
#include "tools/phone_sim/phone_simulator.h"

namespace velmo::windows {
namespace {

using test::ScopedEnvironment;
using tools::PhoneSimOptions;
using tools::PhoneSimulator;

// Counts what the decoder thread submits; decodes nothing.
class RecordingDecoder : public decoder::LoopDecoder {
public:
    // Succeeds for every configuration and leaves the error text alone, so the session tests do
    // not depend on Wine offering a video device.
    bool configure(const core::StreamConfig&, std::string&) override { return true; }
    bool reset_at_stream_boundary(std::string&) override { return true; }
    // The unit is taken by value and dropped on return; only the counts remain. units goes up
    // before keyframes, so a keyframe that has been counted is also among the units.
    bool decode(core::AccessUnit unit, std::string&) override {
        ++units;
        if (unit.keyframe) ++keyframes;
        return true;
    }
    void recover_after_decode_failure() override {}
    bool can_decode() const override { return true; }
    // Atomic because the session's decoder thread writes the counts while the test thread polls
    // them.
    std::atomic<std::uint64_t> units{0};
    std::atomic<std::uint64_t> keyframes{0};
};

// Polls an observable state with a bound generous enough for a loaded Wine.
using test::eventually;

// Port 0 lets the system pick a free number. The probe is a local and does not outlive the call,
// so the number is there for iproxy to bind, or for a test that wants a port where nothing
// listens. Winsock must already be running; the rig's constructor starts it before calling this.
std::uint16_t free_port() {
    std::string error;
    session::TcpSocket probe = session::TcpSocket::listen_loopback(0, error);
    return probe.local_port();
}

// A spec that parse_fault rejects is left out and its error text dropped, so the result can be
// shorter than the list passed in.
std::vector<tools::Fault> faults(std::initializer_list<const char*> specs) {
    std::vector<tools::Fault> out;
    for (const char* spec : specs) {
        std::string error;
        if (auto f = tools::parse_fault(spec, error)) out.push_back(*f);
    }
    return out;
}

// The cast truncates to whole milliseconds: 1.9 ms is reported as 1. The steady clock keeps the
// figure free of wall-clock adjustments.
long long ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// One simulator, one log file and one session; the simulator runs on a thread of its own.
class SessionRig {
public:
    // Brings up everything except the session, which session() builds later from options. Failures
    // are reported with EXPECT because gtest's fatal assertions cannot be used in a constructor.
    explicit SessionRig(PhoneSimOptions sim_options, bool use_iproxy = true)
        : sim_(prepare(std::move(sim_options))) {
        std::string error;
        // The simulator's sockets belong to this process, whose Winsock the session does not start.
        EXPECT_TRUE(session::TcpSocket::start_networking(error)) << error;
        // Listening comes before the thread starts and before port() is read below: prepare asked
        // for port 0, so the real number exists only once the socket is bound.
        EXPECT_TRUE(sim_.listen(error)) << error;
        sim_thread_ = std::thread([this] { sim_.run(); });
        // A log left under the same name would add its old records to the counts the tests make,
        // so it goes before the new log is opened.
        std::filesystem::remove(log_path);
        log_.emplace(log_path);
        options.use_iproxy = use_iproxy;
        // With iproxy the session connects to a free local port and the tunnel forwards that to
        // the simulator's port. Without it the session connects to the simulator directly, and
        // both port options hold the same number.
        options.local_port = use_iproxy ? free_port() : sim_.port();
        options.device_port = sim_.port();
        options.iproxy_path = u16_from_wide(test::fake_tool(L"fake_iproxy.exe"));
        options.idevice_id_path = u16_from_wide(test::fake_tool(L"fake_idevice_id.exe"));
    }
    // The order matters: the session goes first, while the simulator and the log it uses still
    // exist. Then stop makes run return, without which join would wait for ever.
    ~SessionRig() {
        session_.reset();
        sim_.stop();
        sim_thread_.join();
    }

    // Built on first use, so a test can still change options after constructing the rig, as the
    // back-off test does with local_port. Changes made after the first call do not take part in
    // the construction.
    ReceiverSession& session() {
        if (!session_) {
            auto decoder = std::make_unique<RecordingDecoder>();
            // The raw pointer is taken before ownership moves into the session. It is good for as
            // long as session_ lives, and that includes a stop followed by another start.
            decoder_ = decoder.get();
            session_ = std::make_unique<ReceiverSession>(*log_, nullptr, nullptr, options,
                                                         SessionDecoder{nullptr, nullptr, std::move(decoder)});
        }
        return *session_;
    }
    // A failed ASSERT returns from this helper only, not from the calling test, which goes on to
    // its own checks.
    void start() {
        std::string error;
        ASSERT_TRUE(session().initialize(error)) << error;
        ASSERT_TRUE(session().start(error)) << error;
    }
    session::SessionStatus status() { return session().status(); }
    // The count runs from the decoder's creation, not from the last start, so after a restart
    // callers pass the earlier count plus what they want to see. status() is evaluated first and
    // builds the session if needed, which sets decoder_ before it is read.
    bool streaming_with_units(std::uint64_t units) {
        return eventually(
            [&] { return status().state == session::SessionState::streaming && decoder_->units >= units; });
    }
    RecordingDecoder& decoder() { return *decoder_; }
    PhoneSimulator& sim() { return sim_; }

    // The log's records of one event, in order.
    std::vector<std::string> records(const std::string& event) const {
        return test::log_lines(log_path, event);
    }

    // Shared by all rigs in the process, so each gets a log file of its own, even when one test
    // builds several.
    inline static int counter = 0;
    const std::filesystem::path log_path =
        test::temp_path(L"velmo-session-test", L"session-" + std::to_wstring(++counter) + L".jsonl");
    session::SessionOptions options;

private:
    // Runs in the initialiser list because the simulator takes its options at construction. Port 0
    // keeps rigs from competing for a fixed number.
    static PhoneSimOptions prepare(PhoneSimOptions o) {
        o.port = 0;
        return o;
    }

    PhoneSimulator sim_;
    std::thread sim_thread_;
    // Optional so that the old file can be removed before the log is opened. Declared before
    // session_, which is built on it, so it is also destroyed later.
    std::optional<StructuredLog> log_;
    // Not owned, and null until session() has run.
    RecordingDecoder* decoder_ = nullptr;
    std::unique_ptr<ReceiverSession> session_;
};

// A non-zero units_per_connection, 30 in the reconnect test, makes the phone close the connection
// after that many units. The other tests keep the default of 0.
PhoneSimOptions small_stream(std::uint64_t units_per_connection = 0) {
    PhoneSimOptions o;
    o.stream = tools::H264StreamParams{64, 48, 60, 1};
    o.units_per_connection = units_per_connection;
    return o;
}

TEST(ReceiverSession, LifecycleTexts) {
    SessionRig rig(small_stream(), false);
    std::string error;
    EXPECT_FALSE(rig.session().start(error));
    EXPECT_EQ(error, kNotInitializedText);
    EXPECT_EQ(rig.status().state, session::SessionState::stopped);
    EXPECT_EQ(rig.status().message, "Stopped");
    rig.session().stop();  // stopping a session that never ran does nothing
    EXPECT_TRUE(rig.session().initialize(error));
    EXPECT_TRUE(rig.session().initialize(error)) << "idempotent";
    // error still held the text of the refused start, so an empty string here shows that a
    // successful initialize clears it.
    EXPECT_EQ(error, "");
}

// Two phones attached: the first is tunnelled to, with a warning; the stream reaches the
// decoder; stop ends iproxy; a second start keeps the counters.
TEST(ReceiverSession, DiscoversTunnelsAndStreamsThenStopsAndStartsAgain) {
    const auto report = test::temp_path(L"velmo-session-test", L"iproxy-report.txt");
    std::filesystem::remove(report);
    ScopedEnvironment env{{L"FAKE_IDEVICE_OUTPUT", L"udid-first\\nudid-second\\n"},
                          {L"FAKE_IPROXY_FORWARD", L"1"},
                          {L"FAKE_IPROXY_REPORT", report.wstring()}};
    SessionRig rig(small_stream());
    rig.start();
    ASSERT_TRUE(rig.streaming_with_units(20)) << rig.status().message;

    const test::Report iproxy = test::read_report(report);
    ASSERT_NE(iproxy.pid, 0u);
    EXPECT_EQ(iproxy.args,
              (std::vector<std::string>{"-u", "udid-first", "-s", "127.0.0.1", "--owner-pid", std::to_string(GetCurrentProcessId()), std::to_string(rig.options.local_port),
                                        std::to_string(rig.options.device_port)}));
    // A tunnel start that Wine fails under load is retried, so these come once or more.
    const auto warnings = rig.records("multiple_iphones_detected");
    ASSERT_GE(warnings.size(), 1u);
    EXPECT_NE(
        warnings[0].find("\"level\":\"warning\",\"event\":\"multiple_iphones_detected\",\"count\":\"2\","
                         "\"selection\":\"first device; use --udid to override\"}"),
        std::string::npos)
        << warnings[0];
    EXPECT_GE(rig.records("iproxy_started").size(), 1u);
    EXPECT_GE(rig.records("tcp_connected").size(), 1u);
    EXPECT_GE(rig.records("stream_mode_configured").size(), 1u);

    const session::SessionStatus streaming = rig.status();
    ASSERT_TRUE(streaming.stream_config.has_value());
    EXPECT_EQ(streaming.stream_config->width, 64);
    EXPECT_GT(streaming.counters.socket_bytes, 0u);
    EXPECT_GE(streaming.core.access_units, rig.decoder().units.load());
    EXPECT_GE(rig.decoder().keyframes.load(), 1u);
    EXPECT_EQ(streaming.counters.decoded_frames, 0u) << "the recording decoder decodes nothing";

    const auto stop_started = std::chrono::steady_clock::now();
    rig.session().stop();
    std::printf("[ measure  ] stop while streaming: %lld ms (%.2f of the 500 ms receive wait)\n",
                ms_since(stop_started), static_cast<double>(ms_since(stop_started)) / 500.0);
    EXPECT_EQ(rig.status().state, session::SessionState::stopped);
    EXPECT_EQ(rig.status().message, "Stopped");
    EXPECT_TRUE(test::process_gone(iproxy.pid)) << "the job ends iproxy";
    rig.session().stop();  // twice: nothing happens
    EXPECT_EQ(rig.status().state, session::SessionState::stopped);

    const std::uint64_t bytes_before = rig.status().counters.socket_bytes;
    const std::uint64_t units_before = rig.decoder().units;
    std::string error;
    ASSERT_TRUE(rig.session().start(error)) << error;
    ASSERT_TRUE(rig.streaming_with_units(units_before + 10)) << rig.status().message;
    EXPECT_GT(rig.status().counters.socket_bytes, bytes_before) << "counters continue across a restart";
    rig.session().stop();
}

TEST(ReceiverSession, PhoneClosesThenReconnectsInANewEpoch) {
    SessionRig rig(small_stream(30), false);
    rig.start();
    ASSERT_TRUE(rig.streaming_with_units(5));
    const std::uint64_t first_epoch = rig.session().stream_mode().decoder_epoch;
    ASSERT_TRUE(eventually([&] {
        return rig.status().counters.reconnects >= 1 &&
               rig.status().state == session::SessionState::streaming &&
               rig.session().stream_mode().decoder_epoch > first_epoch;
    })) << rig.status().message;
    // The new epoch begins at "stream_configured"; its recovery completes only at the new
    // connection's first IDR, later still on a loaded machine: wait for that record itself.
    ASSERT_TRUE(eventually([&] { return rig.records("recovery_completed").size() >= 2; }, 60000))
        << rig.status().message;
    const auto disconnects = rig.records("tcp_disconnected");
    ASSERT_FALSE(disconnects.empty());
    EXPECT_NE(disconnects[0].find("\"reason\":\"phone closed the TCP connection\""), std::string::npos)
        << disconnects[0];
    EXPECT_GE(rig.records("tcp_connected").size(), 2u);
    // Every connection's first IDR completes a recovery that the log shows starting first.
    std::size_t started = 0, completed = 0;
    for (const auto& record : test::read_records(rig.log_path)) {
        if (record.event == "recovery_started") started = completed + 1;
        if (record.event != "recovery_completed") continue;
        EXPECT_EQ(started, completed + 1) << "a recovery_completed without its recovery_started";
        ++completed;
    }
    EXPECT_GE(completed, 2u);
}

// A phone that floods one per-message event and closes: the records the budget left out are
// counted when the connection ends, in one "log_records_omitted", before "tcp_disconnected".
TEST(ReceiverSession, TheEndOfAConnectionCountsTheRecordsLeftOut) {
    constexpr int kErrors = 120;  // far past ten a second, sent at once
    PhoneSimOptions o = small_stream();
    o.paced = false;
    o.max_connections = 1;
    for (int unit = 1; unit <= kErrors; ++unit) {
        std::string error;
        o.faults.push_back(*tools::parse_fault("remote-error@" + std::to_string(unit) + ":flood", error));
    }
    // A pause before the close lets the receiver read all of it: a close with data unread on
    // either side resets the connection, and a reset discards what the receiver had not read.
    std::string error;
    o.faults.push_back(*tools::parse_fault("stall@" + std::to_string(kErrors + 1) + ":3000", error));
    o.faults.push_back(*tools::parse_fault("close@" + std::to_string(kErrors + 2), error));
    SessionRig rig(o, false);
    rig.start();
    ASSERT_TRUE(eventually([&] { return !rig.records("tcp_disconnected").empty(); }, 60000)) << rig.status().message;
    std::uint64_t written = 0, carried = 0, flushed = 0;
    std::size_t flushes = 0;
    for (const auto& r : test::read_records(rig.log_path)) {
        if (r.event == "tcp_disconnected") break;
        if (r.event == "phone_error") {
            ++written;
            if (r.field("records_omitted") != "<missing>") carried += std::stoull(r.field("records_omitted"));
        }
        if (r.event == "log_records_omitted" && r.field("event_omitted") == "phone_error") {
            ++flushes;
            flushed += std::stoull(r.field("count"));
        }
    }
    // Every error is written, or counted on a later record or at the end (a loaded machine may
    // spread them so that the last one is written; at once they never are).
    EXPECT_LE(flushes, 1u);
    EXPECT_EQ(written + carried + flushed, static_cast<std::uint64_t>(kErrors)) << "every error is written or counted";
}

// The tunnel is ended by the test once the stream flows (a timed exit could come before the
// first unit on a loaded machine, and again for every restarted tunnel).
TEST(ReceiverSession, IproxyThatDiesMidStreamIsRestarted) {
    const auto report = test::temp_path(L"velmo-session-test", L"iproxy-dies.txt");
    std::filesystem::remove(report);
    ScopedEnvironment env{{L"FAKE_IDEVICE_OUTPUT", L"udid-one\\n"},
                          {L"FAKE_IPROXY_FORWARD", L"1"},
                          {L"FAKE_IPROXY_REPORT", report.wstring()}};
    SessionRig rig(small_stream());
    rig.start();
    ASSERT_TRUE(rig.streaming_with_units(5)) << rig.status().message;
    // The baseline is a count rather than an assumed 1, because a tunnel start may already have
    // been retried.
    const std::size_t started = rig.records("iproxy_started").size();
    const test::Report first = test::read_report(report);
    ASSERT_NE(first.pid, 0u);
    {
        // TerminateProcess needs the PROCESS_TERMINATE right and the wait below needs SYNCHRONIZE.
        // The scope closes the handle before the test goes on.
        const UniqueHandle tunnel(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first.pid));
        ASSERT_TRUE(tunnel) << GetLastError();
        ASSERT_TRUE(TerminateProcess(tunnel.get(), 1));
        // TerminateProcess returns before the process has ended, so the test waits for the end
        // itself.
        ASSERT_EQ(WaitForSingleObject(tunnel.get(), 30000), WAIT_OBJECT_0);
    }
    ASSERT_TRUE(eventually([&] { return rig.records("iproxy_started").size() > started; }))
        << rig.status().message;
    // Read after the restart has been logged, so the five further units have to arrive after it.
    const std::uint64_t units = rig.decoder().units;
    ASSERT_TRUE(rig.streaming_with_units(units + 5)) << "streaming resumes through the new tunnel";
    EXPECT_GE(rig.records("stream_configured").size(), 2u);
}

TEST(ReceiverSession, NoDeviceWaitsWithoutStartingIproxy) {
    const auto report = test::temp_path(L"velmo-session-test", L"never.txt");
    std::filesystem::remove(report);
    ScopedEnvironment env{{L"FAKE_IDEVICE_OUTPUT", L""}, {L"FAKE_IPROXY_REPORT", report.wstring()}};
    SessionRig rig(small_stream());
    rig.start();
    // State and message are taken from one snapshot, so they belong to the same moment.
    ASSERT_TRUE(eventually([&] {
        const session::SessionStatus s = rig.status();
        return s.state == session::SessionState::waiting_for_iphone && s.message == kNoDeviceText;
    })) << rig.status().message;
    // Waiting for a device is not counted as a reconnect.
    EXPECT_EQ(rig.status().counters.reconnects, 0u);
    rig.session().stop();
    // Checked after stop, when the session can no longer start a tunnel. The file was removed at
    // the beginning, so its absence means no iproxy wrote a report.
    EXPECT_FALSE(std::filesystem::exists(report));
}

TEST(ReceiverSession, RemoteErrorThenNewConfigurations) {
    PhoneSimOptions options = small_stream();
    // The faults come in order within one stream. The opening configuration, the rotation and the
    // new size give the three mode records awaited below, modes[0] to modes[2]; the error in
    // between adds none.
    options.faults = faults({"remote-error@10:camera \xFF busy", "rotate@30:1", "resize@60:96x64"});
    SessionRig rig(options, false);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.records("stream_mode_configured").size() >= 3; }))
        << rig.status().message;
    const auto errors = rig.records("phone_error");
    ASSERT_EQ(errors.size(), 1u);
    // The lone FF byte is not valid UTF-8 and comes out as the three bytes of U+FFFD, while the
    // text around it is kept.
    EXPECT_NE(errors[0].find("\"detail\":\"camera \xEF\xBF\xBD busy\""), std::string::npos) << errors[0];
    const auto modes = rig.records("stream_mode_configured");
    // Rotation 1 is logged as 90 degrees. The picture size is unchanged, so the decoder is kept
    // and only flushed; the new size in modes[2] makes it start over.
    EXPECT_NE(modes[1].find("\"rotation_degrees\":\"90\""), std::string::npos) << modes[1];
    EXPECT_NE(modes[1].find("\"decoder_reconfigured\":\"false\",\"decoder_stream_boundary_reset\":"
                            "\"flush_before_IDR\""),
              std::string::npos)
        << modes[1];
    EXPECT_NE(modes[2].find("\"width\":\"96\",\"height\":\"64\""), std::string::npos) << modes[2];
    EXPECT_NE(modes[2].find("\"decoder_reconfigured\":\"true\",\"decoder_stream_boundary_reset\":"
                            "\"recreate_before_IDR\""),
              std::string::npos)
        << modes[2];
    // phone_error had put the session into the error state; a later configuration brings it back
    // to streaming. The state is polled because a record in the log does not show that the state
    // has been set.
    ASSERT_TRUE(eventually([&] { return rig.status().state == session::SessionState::streaming; }));
    EXPECT_EQ(rig.status().stream_config->width, 96);
}

// stop returns from each place the connection thread can be waiting.
TEST(ReceiverSession, StopReturnsFromBackOffAndHangingDiscovery) {
    {
        SessionRig rig(small_stream(), false);
        // Takes effect because the session is not built until start. The simulator keeps listening
        // on its own port, so each connection attempt here is refused.
        rig.options.local_port = free_port();  // nothing listens there
        rig.start();
        // Four refusals: the loop now sleeps in a 2 or 3 s back-off.
        ASSERT_TRUE(eventually([&] {
            const session::SessionStatus s = rig.status();
            return s.state == session::SessionState::reconnecting && rig.records("tcp_connected").empty();
        }));
        Sleep(3800);  // into the longest back-off; the result is the same at any point of it
        const auto started = std::chrono::steady_clock::now();
        rig.session().stop();
        std::printf("[ measure  ] stop in back-off: %lld ms (%.2f of 500 ms)\n", ms_since(started),
                    static_cast<double>(ms_since(started)) / 500.0);
        EXPECT_EQ(rig.status().state, session::SessionState::stopped);
    }
    {
        // A silent phone: the connection thread sits in its 500 ms readiness wait.
        PhoneSimOptions options = small_stream();
        options.faults = faults({"stall@10:20000"});
        SessionRig rig(options, false);
        rig.start();
        // Exactly the ten units that come before the stall; waiting for more would mean waiting
        // for the stall to end.
        ASSERT_TRUE(rig.streaming_with_units(10));
        Sleep(300);  // well into the stall
        const auto started = std::chrono::steady_clock::now();
        rig.session().stop();
        std::printf("[ measure  ] stop in a silent receive: %lld ms (%.2f of 500 ms)\n", ms_since(started),
                    static_cast<double>(ms_since(started)) / 500.0);
        EXPECT_EQ(rig.status().state, session::SessionState::stopped);
    }
    {
        // Declared before the rig so that the hanging tool's settings stay in place until the
        // session is gone.
        ScopedEnvironment env{{L"FAKE_IDEVICE_HANG", L"1"}, {L"FAKE_IDEVICE_OUTPUT", L"udid-one\\n"}};
        SessionRig rig(small_stream());
        rig.start();
        ASSERT_TRUE(eventually([&] { return rig.status().state == session::SessionState::starting_usb; }));
        Sleep(500);  // let discovery get under way; stop must end it wherever it is
        const auto started = std::chrono::steady_clock::now();
        rig.session().stop();
        std::printf("[ measure  ] stop during hanging discovery: %lld ms (%.2f of 500 ms)\n",
                    ms_since(started), static_cast<double>(ms_since(started)) / 500.0);
        EXPECT_EQ(rig.status().state, session::SessionState::stopped);
    }
}

}  // namespace
}  // namespace velmo::windows
