// The session's bookkeeping: which configurations rebuild the decoder, the per-connection reset,
// the event table with its records, and the UTF-8 repair of the phone's texts.
#include "session/session_book.h"

#include <gtest/gtest.h>

#include "tests/core/wire_test_util.h"

namespace velmo::session {
namespace {

using core::test::Bytes;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordingEffects : SessionEffects {
    struct Record {
        std::string level, event;
        Fields fields;
    };
    std::vector<Record> records;
    int previews_cleared = 0;
    void log(std::string_view level, std::string_view event, std::span<const LogField> fields) override {
        Record r{std::string(level), std::string(event), {}};
        for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), std::string(f.value));
        records.push_back(std::move(r));
    }
    void clear_preview() override { ++previews_cleared; }
    std::int64_t now_ns = 1'000'000'000;
    std::int64_t steady_ns() override { return now_ns; }
};

// A core whose events go to a SessionBook, as in the session.
struct Fixture {
    // Declaration order carries the wiring: effects exists before the book that refers to it, and
    // the queue before the core that feeds it. The core's callback names core itself, which is
    // fine because it runs only when a message is handled, after construction.
    RecordingEffects effects;
    SessionBook session{effects};
    core::DecodeQueue queue{4, 1 << 20};
    core::ReceiverCore core{queue,
                            [this](const core::ReceiverEvent& e) { session.on_receiver_event(e, core); },
                            core::kIdrCadenceToleranceUs};

    // Sends a real stream_config message through the core instead of calling the book, so the
    // event arrives by the same path as in the session. A failed ASSERT leaves only this helper.
    void configure(std::uint16_t width, std::uint16_t height, std::uint64_t extra = 0) {
        std::string error;
        ASSERT_TRUE(core.handle_message(
            core::test::wire(core::MessageType::stream_config,
                             core::test::stream_config_payload(width, height), 0, 0, 0, extra),
            0, 0, error))
            << error;
    }
    // Searches from the newest record back and returns null if the event was never logged. The
    // pointer refers into the vector, so it must not be used after another record has been added.
    const RecordingEffects::Record* last(std::string_view event) const {
        for (auto it = effects.records.rbegin(); it != effects.records.rend(); ++it)
            if (it->event == event) return &*it;
        return nullptr;
    }
};

// The steps share one fixture, so each is judged against the configuration before it. The epoch is
// 1 after the connection reset, becomes 2 with the first configuration, stays there through
// rotation, mirroring and repetition, and becomes 3 with the new size. The generation goes up by
// one for each configuration, even an identical one.
TEST(SessionBook, OnlyADecoderRelevantChangeStartsANewEpoch) {
    Fixture f;
    f.session.reset_for_connection();
    EXPECT_EQ(f.session.stream_mode().decoder_epoch, 1u);
    const struct {
        const char* name;
        std::uint16_t width, height;
        // The value 5 is binary 101: rotation 1, logged as 90 degrees, with mirroring on. The
        // value 1 is the same rotation without mirroring.
        std::uint64_t extra;  // rotation bits 0-1, mirroring bit 2
        std::uint64_t epoch, generation;
        const char* reconfigured;
        const char* boundary;
        const char* rotation;
        const char* mirror;
        // A running total over the steps. It moves together with the epoch, so a picture already
        // shown stays up through a mere rotation.
        int previews_cleared;
    } steps[] = {
        {"first configuration", 1920, 1080, 0, 2, 1, "true", "recreate_before_IDR", "0", "false", 1},
        {"rotation only", 1920, 1080, 1, 2, 2, "false", "flush_before_IDR", "90", "false", 1},
        {"mirroring only", 1920, 1080, 5, 2, 3, "false", "flush_before_IDR", "90", "true", 1},
        {"identical", 1920, 1080, 5, 2, 4, "false", "flush_before_IDR", "90", "true", 1},
        {"new size", 1280, 720, 5, 3, 5, "true", "recreate_before_IDR", "90", "true", 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Lowered by hand so that the check below proves this very step raised it; otherwise the
        // first step's request would satisfy all the later ones.
        f.session.keyframe_request_pending = false;
        f.configure(s.width, s.height, s.extra);
        const StreamMode mode = f.session.stream_mode();
        EXPECT_EQ(mode.decoder_epoch, s.epoch);
        EXPECT_EQ(mode.generation, s.generation);
        ASSERT_TRUE(mode.config.has_value());
        EXPECT_EQ(mode.config->width, s.width);
        EXPECT_TRUE(f.session.keyframe_request_pending.load());
        EXPECT_EQ(f.effects.previews_cleared, s.previews_cleared);
        EXPECT_EQ(f.session.state(),
                  (std::pair<SessionState, std::string>{SessionState::streaming, "Streaming"}));
        const auto* record = f.last("stream_mode_configured");
        ASSERT_NE(record, nullptr);
        // The whole list is compared, order included, so a field that is added, renamed or moved
        // fails the test. Frame rate and bitrate are the same in every row because they come from
        // the shared payload helper.
        const Fields want = {{"width", std::to_string(s.width)},
                             {"height", std::to_string(s.height)},
                             {"fps_numerator", "30"},
                             {"fps_denominator", "1"},
                             {"target_bitrate", "8000000"},
                             {"rotation_degrees", s.rotation},
                             {"mirror_horizontal", s.mirror},
                             {"decoder_reconfigured", s.reconfigured},
                             {"decoder_stream_boundary_reset", s.boundary},
                             {"queued_old_mode_frames", "discarded_until_IDR"},
                             {"zero_copy_required", "true"},
                             {"render_path", "D3D11_video_processor"}};
        EXPECT_EQ(record->fields, want);
        // The mode record comes first, then the event's own.
        EXPECT_EQ(f.effects.records.back().event, "stream_configured");
        EXPECT_EQ(f.effects.records.back().level, "info");
    }
}

TEST(SessionBook, EachConnectionForgetsTheStream) {
    Fixture f;
    f.session.reset_for_connection();
    f.configure(1920, 1080);
    EXPECT_TRUE(f.session.stream_mode().config.has_value());
    f.session.reset_for_connection();
    const StreamMode mode = f.session.stream_mode();
    // The reset drops the configuration but sets neither counter back. The epoch moves on again,
    // so anything tied to the previous connection's epoch no longer matches.
    EXPECT_FALSE(mode.config.has_value());
    EXPECT_EQ(mode.decoder_epoch, 3u) << "connection, configuration, connection";
    EXPECT_EQ(mode.generation, 1u) << "the generation moves only with configurations";
    // The core has handled a configuration and is not reset here, yet the status shows none:
    // stream_config follows the book, not the core.
    const SessionStatus status = f.session.status(f.core, f.queue);
    EXPECT_FALSE(status.stream_config.has_value());
    EXPECT_FALSE(status.latency.available);
    EXPECT_FALSE(status.latency.stage_sum_valid);
    EXPECT_EQ(status.latency.last_log_ns, 0);
}

TEST(SessionBook, EventTable) {
    const struct {
        core::ReceiverEvent::Kind kind;
        const char* event;
        bool requests_keyframe;
        // Empty means the event must leave state and message as they were.
        std::optional<SessionState> state;
    } cases[] = {
        {core::ReceiverEvent::Kind::recovery_started, "recovery_started", true, std::nullopt},
        {core::ReceiverEvent::Kind::recovery_completed, "recovery_completed", false, std::nullopt},
        {core::ReceiverEvent::Kind::receiver_warning, "receiver_warning", false, std::nullopt},
        {core::ReceiverEvent::Kind::phone_error, "phone_error", false, SessionState::error},
        {core::ReceiverEvent::Kind::clock_sync, "clock_sync", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // A new fixture for each case, so the keyframe flag starts lowered and exactly one record
        // is expected.
        Fixture f;
        // A state and text that no case produces, so an untouched state can be told from one that
        // was set.
        f.session.set_state(SessionState::handshake, "before");
        // The event is handed straight to the book; the core is only an argument here and handles
        // no message.
        f.session.on_receiver_event({c.kind, "some detail"}, f.core);
        EXPECT_EQ(f.session.keyframe_request_pending.load(), c.requests_keyframe);
        const auto [state, message] = f.session.state();
        EXPECT_EQ(state, c.state.value_or(SessionState::handshake));
        EXPECT_EQ(message, c.state ? "some detail" : "before");
        ASSERT_EQ(f.effects.records.size(), 1u);
        EXPECT_EQ(f.effects.records[0].level, "info");
        EXPECT_EQ(f.effects.records[0].event, c.event);
        EXPECT_EQ(f.effects.records[0].fields, (Fields{{"detail", "some detail"}}));
    }
}

// Every "recovery_completed" in the log follows its "recovery_started", whoever started it; a
// recovery that repeats without a picture between (a decoder that cannot be configured fails at
// every IDR) writes the first and every 30th of its records, with the count left out.
TEST(SessionBook, RecoveriesAreStartedBeforeTheyCompleteAndRepeatsAreLimited) {
    Fixture f;
    std::string error;
    std::uint64_t sequence = 0;
    const auto keyframe = [&] {
        ASSERT_TRUE(f.core.handle_message(core::test::access_unit_message(++sequence, true), 0, 0, error)) << error;
    };
    f.core.reset();
    f.session.recovery_begun(kRecoveryNewConnection);
    f.configure(1920, 1080);  // its discard waits for the same IDR: no second start
    keyframe();
    for (int i = 0; i < 65; ++i) {
        if (i == 62) f.session.picture_shown();
        f.queue.discard_until_idr();
        f.session.recovery_begun(kRecoveryDecoderConfiguration);
        keyframe();
    }
    // The core's own recoveries keep their detail.
    ASSERT_TRUE(f.core.handle_message(core::test::access_unit_message(sequence + 5, false), 0, 0, error));
    sequence += 5;
    keyframe();

    std::vector<std::pair<std::string, Fields>> recoveries;
    for (const auto& r : f.effects.records)
        if (r.event.rfind("recovery_", 0) == 0) recoveries.emplace_back(r.event, r.fields);
    const std::string decoder = kRecoveryDecoderConfiguration, idr = "decoder continuity restored at IDR";
    const std::vector<std::pair<std::string, Fields>> want = {
        {"recovery_started", {{"detail", kRecoveryNewConnection}}},
        {"recovery_completed", {{"detail", idr}}},
        {"recovery_started", {{"detail", decoder}}},  // the 1st failure
        {"recovery_completed", {{"detail", idr}}},
        {"recovery_started", {{"detail", decoder}, {"repeats_omitted", "28"}}},  // the 30th
        {"recovery_completed", {{"detail", idr}, {"repeats_omitted", "28"}}},
        {"recovery_started", {{"detail", decoder}, {"repeats_omitted", "29"}}},  // the 60th
        {"recovery_completed", {{"detail", idr}, {"repeats_omitted", "29"}}},
        {"recovery_started", {{"detail", decoder}}},  // the 1st after a picture
        {"recovery_completed", {{"detail", idr}}},
        {"recovery_started", {{"detail", "sequence gap of 4; waiting for IDR"}}},
        {"recovery_completed", {{"detail", idr}}},
    };
    EXPECT_EQ(recoveries, want);
}

// A phone that floods its errors (measured: 1354 MiB of log in 20 s) costs ten records of an
// event a second; the count left out rides on the next record, or comes when the connection
// ends. Other events keep their own budget.
TEST(SessionBook, PerMessageRecordsHaveABudgetPerSecond) {
    Fixture f;
    const auto count = [&](const std::string& event) {
        std::size_t n = 0;
        for (const auto& r : f.effects.records) n += r.event == event;
        return n;
    };
    for (int i = 0; i < 1000; ++i) f.session.on_receiver_event({core::ReceiverEvent::Kind::phone_error, "flood"}, f.core);
    f.session.on_receiver_event({core::ReceiverEvent::Kind::receiver_warning, "other"}, f.core);
    EXPECT_EQ(count("phone_error"), 10u);
    EXPECT_EQ(count("receiver_warning"), 1u);
    f.effects.now_ns += 1'000'000'000;
    f.session.on_receiver_event({core::ReceiverEvent::Kind::phone_error, "flood"}, f.core);
    ASSERT_EQ(count("phone_error"), 11u);
    EXPECT_EQ(f.effects.records.back().fields, (Fields{{"detail", "flood"}, {"records_omitted", "990"}}));
    for (int i = 0; i < 20; ++i) f.session.on_receiver_event({core::ReceiverEvent::Kind::phone_error, "flood"}, f.core);
    f.session.flush_omitted_records();
    EXPECT_EQ(f.effects.records.back().event, "log_records_omitted");
    EXPECT_EQ(f.effects.records.back().fields, (Fields{{"event_omitted", "phone_error"}, {"count", "11"}}));
    const auto [state, message] = f.session.state();
    EXPECT_EQ(state, SessionState::error) << "the state follows every message, logged or not";
}

// Valid sequences pass unchanged, and each byte of a broken one becomes its own U+FFFD, the bytes
// EF BF BD. The two bytes E6 BC, cut off before their third, therefore give two replacements, and
// the x after them survives.
TEST(SessionBook, PhoneTextsBecomeValidUtf8) {
    const struct {
        // The last case passes its length of 6 explicitly, because construction from a plain
        // literal would end at the zero byte. Zero is valid UTF-8 and has to be kept.
        std::string in, out;
    } cases[] = {
        {"camera busy", "camera busy"},
        {"caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x93\xB7"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xC3", "\xEF\xBF\xBD"},                                                  // truncated
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong, one per byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xE6\xBC"
         "x",
         "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;

    // The repair has to reach both places the text goes: the message shown with the state and the
    // field in the log.
    Fixture f;
    f.session.on_receiver_event({core::ReceiverEvent::Kind::phone_error, "bad \xFF text"}, f.core);
    EXPECT_EQ(f.session.state().second, "bad \xEF\xBF\xBD text");
    EXPECT_EQ(f.effects.records[0].fields, (Fields{{"detail", "bad \xEF\xBF\xBD text"}}));
}

TEST(SessionBook, StatusCopiesEveryGroup) {
    Fixture f;
    f.session.reset_for_connection();
    f.configure(640, 480);
    // Three different amounts, so counters swapped during the copy would show up.
    f.session.counters.socket_bytes += 100;
    f.session.counters.reconnects += 2;
    f.session.counters.decoded_frames += 3;
    const SessionStatus status = f.session.status(f.core, f.queue);
    EXPECT_EQ(status.state, SessionState::streaming);
    ASSERT_TRUE(status.stream_config.has_value());
    EXPECT_EQ(status.stream_config->height, 480);
    EXPECT_EQ(status.core.bytes_received, f.core.stats().bytes_received);
    // Equality alone would also hold if both sides were zero.
    EXPECT_GT(status.core.bytes_received, 0u);
    // Only a configuration has arrived and no access unit, so the queue is still waiting for its
    // first IDR.
    EXPECT_TRUE(status.queue.waiting_for_idr);
    EXPECT_EQ(status.counters.socket_bytes, 100u);
    EXPECT_EQ(status.counters.reconnects, 2u);
    EXPECT_EQ(status.counters.decoded_frames, 3u);
}

}  // namespace
}  // namespace velmo::session
