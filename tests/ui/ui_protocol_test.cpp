// The control page's protocol over recording ports: the host's texts byte for byte, every
// command example, the toggle, the rates, the preview rectangle and the page's origin.
#include "ui/ui_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "session/connection_policy.h"

namespace velmo::ui {
namespace {

using render::PresentationCapabilities;
using render::PreviewSettings;

// The renderer as the protocol sees it: it clamps what it is given, as the real one does.
class RecordingRenderer : public UiRenderer {
public:
    // Public on purpose: tests preset single values here, past the protocol, and read back what
    // the protocol applied.
    render::PreviewSettings current;
    render::PresentationCapabilities caps{true, true, true, true, false, true};
    int applied = 0;
    render::PreviewSettings settings() override { return current; }
    // What is stored is the clamped copy, so a value out of range reads back as the nearest legal
    // one.
    void apply_settings(const render::PreviewSettings& s) override {
        current = render::clamp_settings(s);
        ++applied;
    }
    render::PresentationCapabilities capabilities() override { return caps; }
};

class RecordingCamera : public UiCamera {
public:
    // Set by the test and never changed by start_async or stop_async, so the state a case chooses
    // holds for the whole message.
    vcam::VirtualCameraStatus now;
    std::vector<std::string> calls;
    vcam::VirtualCameraStatus status() override { return now; }
    void start_async() override { calls.push_back("start"); }
    void stop_async() override { calls.push_back("stop"); }
};

class RecordingSink : public UiSink {
public:
    // Holds only the messages that post accepted, in order; a refused status leaves no trace here.
    std::vector<std::string> posted;
    std::vector<std::pair<std::string, Fields>> logged;  // event, fields
    int layouts = 0;
    bool refuse_status = false;
    bool post(const std::string& json) override {
        // rfind with position 0 is a "starts with" test. Only status messages are refused, so a
        // test can show that settings still get through while a status fails.
        if (refuse_status && json.rfind("{\"type\":\"status\"", 0) == 0) return false;
        posted.push_back(json);
        return true;
    }
    void log(std::string_view, std::string_view event, const Fields& fields) override {
        // The event is copied into a string because a string_view may not outlive the call. The
        // first argument is not kept, so no test here can check it.
        logged.emplace_back(std::string(event), fields);
    }
    void request_layout() override { ++layouts; }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        // The text {"type":" is nine characters long, so the type begins at index 9 and runs to
        // the next quote: for a status that quote is at 15, which gives 6 letters. This needs
        // "type" to be the first member.
        for (const auto& p : posted) out.push_back(p.substr(9, p.find('"', 9) - 9));
        return out;
    }
};

// Returns the raw JSON text of the first member with this key. Strings keep their quotes, so
// callers compare with "\"270\"" and not with "270"; a key that is absent gives <missing>, which
// matches no expected value.
std::string member(const std::string& json, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const std::size_t at = json.find(tag);
    if (at == std::string::npos) return "<missing>";
    const std::size_t start = at + tag.size();
    // A string value is skipped up to its closing quote before the search for a comma or brace, so
    // punctuation inside the text does not cut it short. It expects values without escaped quotes.
    const std::size_t end = json.find_first_of(",}", json[start] == '"' ? json.find('"', start + 1) : start);
    return json.substr(start, end - start);
}

// A file that cannot be opened gives an empty list and no error, so a caller that loops over the
// lines must check for that itself. getline removes the line ends, and a final newline adds no
// empty entry.
std::vector<std::string> golden(const char* name) {
    std::ifstream in(std::string(VELMO_UI_GOLDEN_DIR) + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

UiStatus sample_status() {
    UiStatus s;
    s.connection_state = "Streaming";
    // The quotes and the line break cannot stand raw in a JSON string, so this text exercises the
    // escaping.
    s.connection_detail = "iPhone \"Pro\"\n1920x1080";
    s.has_stream_config = true;
    s.width = 1920;
    s.height = 1080;
    s.rotation_degrees = 90;
    s.source_mirrored = true;
    s.fps = 59.94;
    // Four decimals, one more than json_number writes.
    s.bitrate_mbps = 12.3456;
    s.drops = 3;
    s.reconnects = 1;
    s.has_latency = true;
    s.latency_is_end_to_end = true;
    s.latency_ms = 87.25;
    s.latency_uncertainty_ms = 0.5;
    s.has_latency_breakdown = true;
    s.capture_to_send_ms = 20;
    s.sender_to_receive_ms = 4.125;
    s.receive_to_decoder_ms = 0.25;
    s.decoder_ms = 8;
    s.decoded_to_present_ms = 16.5;
    s.decoder_pending_inputs = 2;
    return s;
}

TEST(UiMessages, ByteExactAgainstTheGoldenFile) {
    render::PreviewSettings p;
    p.flip_horizontal = true;
    p.rotation = 3;
    p.digital_zoom = 2;
    p.pan_x = -0.5f;
    p.pan_y = 0.25f;
    p.sharpness = 1;
    vcam::VirtualCameraStatus camera;
    camera.state = vcam::VirtualCameraState::active;
    camera.text = "Active \u2014 delivering iPhone frames";
    // Each message must match one line of the golden file, in this order, so adding, moving or
    // rewording one means changing the file too. The second settings message covers the defaults
    // with no camera status; the host error carries a tab that needs escaping.
    const std::vector<std::string> built = {
        status_json(sample_status()),
        settings_json(p, true, {true, true, false, true, false, true}, camera),
        settings_json(PreviewSettings{}, false, {}, std::nullopt),
        host_error_json("Could not start bundled iproxy.exe.\tRetry"),
    };
    EXPECT_EQ(built, golden("host_messages.jsonl"));
}

TEST(UiMessages, Numbers) {
    EXPECT_EQ(json_number(1), "1.000");
    EXPECT_EQ(json_number(0.25), "0.250");
    EXPECT_EQ(json_number(-0.5), "-0.500");
    EXPECT_EQ(json_number(59.94), "59.940");
    // JSON has no literal for NaN or infinity, and one of them would make the whole message
    // unparsable, so zero is written instead.
    EXPECT_EQ(json_number(std::nan("")), "0.000");
    EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "0.000");
    EXPECT_EQ(json_number(-std::numeric_limits<double>::infinity()), "0.000");
    const std::string big = json_number(1e300);
    // 1e300 has 301 digits before the point, and the point with three decimals adds 4, so the text
    // is 305 characters long. A short fixed buffer would cut it off.
    EXPECT_EQ(big.size(), 301u + 4u) << "written in full";
    // Only the leading digits are compared: the nearest double to 1e300 is not a round number, so
    // the later digits are not all zeros.
    EXPECT_EQ(big.substr(0, 2), "10");
    EXPECT_EQ(json_number(-1e300).substr(0, 3), "-10");
}

TEST(UiCommands, Splitting) {
    EXPECT_EQ(split_command("set|zoom|1.5"), (std::vector<std::string>{"set", "zoom", "1.5"}));
    // An empty last field is dropped while an empty middle one is kept. That is why "panel|"
    // reaches the protocol as a bare "panel" and is rejected in the table of examples below.
    EXPECT_EQ(split_command("panel|"), (std::vector<std::string>{"panel"}));
    EXPECT_EQ(split_command("a||b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_command("").empty());
}

struct Protocol {
    RecordingRenderer renderer;
    RecordingCamera camera;
    RecordingSink sink;
    // Must stay the last member: it is built from the three above, and members are constructed in
    // the order they are declared and destroyed in reverse.
    UiProtocol ui{&renderer, &camera, sink};
    // Nothing is posted before the page reports ready, so every test that uses this fixture starts
    // after that point.
    Protocol() { ui.handle_web_message(std::string("ready")); }
    // Searches from the end, so with several settings messages the newest one counts. An empty
    // string means that none was posted.
    std::string last_settings() const {
        for (auto it = sink.posted.rbegin(); it != sink.posted.rend(); ++it)
            if (it->rfind("{\"type\":\"settings\"", 0) == 0) return *it;
        return "";
    }
    // Clears both records first, so the result and rejection() speak of this message alone.
    // Settings, panel state and the layout count carry over from earlier messages.
    std::string send(const std::string& text) {
        sink.posted.clear();
        sink.logged.clear();
        ui.handle_web_message(text);
        return last_settings();
    }
    // Flattens the last log entry into "event key=value key=value", so the order of the fields is
    // checked as well. An empty string means nothing was logged.
    std::string rejection() const {
        if (sink.logged.empty()) return "";
        std::string out = sink.logged.back().first;
        for (const auto& [k, v] : sink.logged.back().second) out += " " + k + "=" + v;
        return out;
    }
};

TEST(UiCommands, EveryExample) {
    Protocol p;
    // The rows share one Protocol, so their order matters: zoom goes back to 1 before the panX
    // row, and "panel|0" comes before each odd panel value so that the expansion is visible.
    // "set|volume|x" reports the number and not the name, which fixes the order of the two checks.
    // A flip of "true" is accepted and means false, whereas zoom rejects text that is not a
    // number.
    const struct {
        const char* text;
        const char* key;  // of the "settings" posted, or null when none is
        const char* value;
        const char* rejection;  // the warning, or ""
    } cases[] = {
        {"set|zoom|2", "zoom", "2.000", ""},
        {"set|zoom|9", "zoom", "4.000", ""},
        {"set|zoom|abc", nullptr, nullptr, "webview2_setting_rejected setting=zoom reason=invalid number"},
        {"set|zoom|1.5x", nullptr, nullptr, "webview2_setting_rejected setting=zoom reason=invalid number"},
        {"set|zoom|inf", nullptr, nullptr, "webview2_setting_rejected setting=zoom reason=invalid number"},
        {"set|zoom| 2", "zoom", "2.000", ""},
        {"set|zoom|1", "zoom", "1.000", ""},
        {"set|panX|0.5", "panX", "0.000", ""},  // zoom 1: nothing to pan
        {"set|rotation|45", "rotation", "\"auto\"", ""},
        {"set|rotation|270", "rotation", "\"270\"", ""},
        {"set|flip|true", "flip", "false", ""},
        {"set|flip|1", "flip", "true", ""},
        {"set|volume|1", nullptr, nullptr, "webview2_setting_rejected setting=volume reason=unknown setting"},
        {"set|volume|x", nullptr, nullptr, "webview2_setting_rejected setting=volume reason=invalid number"},
        {"set|zoom", nullptr, nullptr, "webview2_message_rejected reason=unknown command message=set|zoom"},
        {"panel|0", "panelExpanded", "false", ""},
        {"panel|1", "panelExpanded", "true", ""},
        {"panel|0", "panelExpanded", "false", ""},
        {"panel|no", "panelExpanded", "true", ""},
        {"panel|0", "panelExpanded", "false", ""},
        {"panel| ", "panelExpanded", "true", ""},
        {"panel|", nullptr, nullptr, "webview2_message_rejected reason=unknown command message=panel|"},
        {"a||b", nullptr, nullptr, "webview2_message_rejected reason=unknown command message=a||b"},
        {"", nullptr, nullptr, ""},
        {"reset|now", nullptr, nullptr, "webview2_message_rejected reason=unknown command message=reset|now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string settings = p.send(c.text);
        // A rejected or empty message must not post settings at all, which is stricter than
        // posting them unchanged.
        if (c.key == nullptr) {
            EXPECT_EQ(settings, "");
        } else {
            EXPECT_EQ(member(settings, c.key), c.value);
        }
        // Checked for accepted rows too, where the empty string proves that no warning was
        // written.
        EXPECT_EQ(p.rejection(), c.rejection);
    }
    // Six rows carry an accepted panel command; "panel|" is rejected and not counted. It is a
    // lower bound because send does not reset the counter, so requests made for other reasons may
    // add to it.
    EXPECT_GE(p.sink.layouts, 6) << "every panel change lays the window out again";

    // Two settings are moved off their defaults first, so the reset has something to undo.
    p.send("set|zoom|3");
    p.send("set|brightness|0.5");
    EXPECT_EQ(member(p.send("reset"), "zoom"), "1.000");
    // Compares the whole struct, which also covers the brightness that the zoom check above cannot
    // see.
    EXPECT_EQ(p.renderer.current, render::PreviewSettings{});

    p.sink.logged.clear();
    // nullopt stands for a web message that is not a string. It is warned about, unlike the empty
    // string in the table, which is ignored silently. send takes only strings, hence the direct
    // call.
    p.ui.handle_web_message(std::nullopt);
    EXPECT_EQ(p.rejection(), "webview2_message_rejected reason=message was not a string");
}

TEST(UiCommands, EveryCommandThePageSendsIsAccepted) {
    const std::vector<std::string> commands = golden("page_commands.txt");
    // Stops the test here, because with an unreadable file the loop below would run zero times and
    // pass.
    ASSERT_FALSE(commands.empty());
    Protocol p;
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        p.send(command);
        EXPECT_EQ(p.rejection(), "");
    }
}

TEST(UiCommands, TheCameraToggle) {
    using vcam::VirtualCameraState;
    // Only settled states lead to a call: active stops, while not_active and error start. The two
    // transitional states and a value that no other row names must do nothing.
    const struct {
        VirtualCameraState state;
        std::vector<std::string> calls;
    } cases[] = {
        {VirtualCameraState::active, {"stop"}}, {VirtualCameraState::not_active, {"start"}},
        {VirtualCameraState::error, {"start"}}, {VirtualCameraState::starting, {}},
        {VirtualCameraState::stopping, {}},     {static_cast<VirtualCameraState>(9), {}},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so calls from the previous one cannot leak into the
        // comparison.
        Protocol p;
        p.camera.now.state = c.state;
        EXPECT_NE(p.send("virtualCamera"), "") << "settings always";
        EXPECT_EQ(p.camera.calls, c.calls);
    }
    // Without a controller: the settings say so.
    RecordingRenderer renderer;
    RecordingSink sink;
    // A null camera is a supported setup: the toggle must then answer with an error state and not
    // use the pointer.
    UiProtocol ui(&renderer, nullptr, sink);
    ui.handle_web_message(std::string("ready"));
    ui.handle_web_message(std::string("virtualCamera"));
    ASSERT_FALSE(sink.posted.empty());
    EXPECT_EQ(member(sink.posted.back(), "virtualCameraState"), "\"error\"");
    EXPECT_EQ(member(sink.posted.back(), "virtualCameraDetail"), "\"Virtual-camera controller unavailable\"");
}

TEST(UiStatusFlow, RememberedUntilReadyReplayedOnEveryReadyAndFailuresLimited) {
    RecordingRenderer renderer;
    RecordingCamera camera;
    RecordingSink sink;
    UiProtocol ui(&renderer, &camera, sink);
    ui.update_status(sample_status());
    ui.show_host_error("Receiver failed");
    EXPECT_TRUE(sink.posted.empty()) << "nothing before ready";
    // Two rounds show that the replay does not use up the remembered status and error: a page that
    // reloads and reports ready again gets both once more, ahead of the settings.
    for (int i = 0; i < 2; ++i) {
        sink.posted.clear();
        ui.handle_web_message(std::string("ready"));
        EXPECT_EQ(sink.types(), (std::vector<std::string>{"status", "hostError", "settings"}));
    }
    // Unsupported adjustments are put back to 0 once the processor is known.
    renderer.current.contrast = 0.5f;
    renderer.caps.contrast_supported = false;
    sink.posted.clear();
    ui.update_status(sample_status());
    EXPECT_EQ(renderer.current.contrast, 0.0f);
    // This order also makes posted[1] below the settings message.
    EXPECT_EQ(sink.types(), (std::vector<std::string>{"status", "settings"}));
    EXPECT_EQ(member(sink.posted[1], "contrastSupported"), "false");

    // A status that cannot be posted: the settings still go, the warning is written for the
    // first and every thirtieth failure.
    sink.refuse_status = true;
    sink.logged.clear();
    for (int i = 0; i < 31; ++i) ui.update_status(sample_status());
    // 31 failures in a row leave two warnings, so a page that stays unreachable does not flood the
    // log.
    EXPECT_EQ(sink.logged.size(), 2u);
    EXPECT_EQ(sink.logged[0].first, "webview2_post_message_failed");
    EXPECT_EQ(sink.types().back(), "settings");
}

TEST(UiStatusFlow, PanOnlyWhileZoomed) {
    Protocol p;
    p.sink.posted.clear();
    // Zoom is still at its default of 1, so the pan is dropped without even a settings message.
    p.ui.set_pan(0.5f, 0.5f);
    EXPECT_TRUE(p.sink.posted.empty());
    p.send("set|zoom|2");
    // Both axes are passed at once but limited separately: 3.0 is cut to 1, while -0.25 is in
    // range and stays as it is.
    p.ui.set_pan(3.0f, -0.25f);
    EXPECT_EQ(member(p.last_settings(), "panX"), "1.000");
    EXPECT_EQ(member(p.last_settings(), "panY"), "-0.250");
}

TEST(UiStatusFlow, TheStatusOfASessionSnapshot) {
    session::SessionStatus session;
    session.state = session::SessionState::streaming;
    session.message = "Streaming 1080p";
    core::StreamConfig config;
    config.width = 1920;
    config.height = 1080;
    // Quarter turns become degrees: 3 times 90 gives the 270 expected below.
    config.rotation_quarter_turns = 3;
    config.mirror_horizontal = true;
    session.stream_config = config;
    // The four drop counters are 1, 2, 4 and 8, so each subset has its own sum: 15 proves that all
    // four are added once, and leaving out flushed, for example, would give 11.
    session.counters.frames_not_presented = 1;
    session.core.invalid_access_units = 2;
    session.queue.flushed = 4;
    session.queue.dropped = 8;
    session.counters.reconnects = 5;
    session.latency.available = true;
    session.latency.e2e_ms = 70;
    session.latency.stage_sum_valid = true;
    session.latency.decoder_input_to_output_ms = 6.5;
    // The rates do not come from the snapshot; the caller passes them in, frames per second first.
    const UiStatus s = ui_status_from(session, {29.97, 8.5});
    EXPECT_EQ(s.connection_state, std::string(session::state_name(session::SessionState::streaming)));
    EXPECT_EQ(s.connection_detail, "Streaming 1080p");
    EXPECT_TRUE(s.has_stream_config && s.source_mirrored);
    EXPECT_EQ(s.rotation_degrees, 270u);
    EXPECT_EQ(s.drops, 15u) << "not presented, invalid, flushed and dropped";
    EXPECT_EQ(s.reconnects, 5u);
    EXPECT_EQ(s.fps, 29.97);
    EXPECT_TRUE(s.has_latency && s.has_latency_breakdown);
    EXPECT_EQ(s.decoder_ms, 6.5);
    // A session without a stream must leave the size at zero and the flag off, so that the flag
    // alone tells whether the size means anything.
    const UiStatus empty = ui_status_from(session::SessionStatus{}, {});
    EXPECT_FALSE(empty.has_stream_config);
    EXPECT_EQ(empty.width, 0u);
}

TEST(UiLayout, RatesRectangleAndOrigin) {
    // Each sample is a time in nanoseconds, a frame count and a byte count. Half a second passes
    // here without a new frame, so the rate is zero.
    EXPECT_EQ(status_rates({1'000'000'000, 10, 1000}, {1'000'000'000 + 500'000'000, 10, 1000}).fps, 0.0);
    // Two seconds with 60 frames give 30 per second; 2,500,000 bytes are 20 million bits, which
    // over two seconds gives 10 Mbit/s.
    const StatusRates r = status_rates({0, 0, 0}, {2'000'000'000, 60, 2'500'000});
    EXPECT_DOUBLE_EQ(r.fps, 30.0);
    EXPECT_DOUBLE_EQ(r.mbps, 10.0);
    EXPECT_EQ(status_rates({5, 0, 0}, {5, 10, 10}).fps, 0.0) << "no time passed";
    // Time that runs backwards is treated like no time at all; otherwise the difference would be
    // negative or, if unsigned, huge.
    EXPECT_EQ(status_rates({5, 0, 0}, {4, 10, 10}).mbps, 0.0);

    // The right and bottom edges follow the window: 1280 - 18 = 1262 and 800 - 114 = 686. The
    // panel moves only the left edge, from 90 to 350.
    EXPECT_EQ(preview_rect(1280, 800, true), (Rect{350, 84, 1262, 686}));
    EXPECT_EQ(preview_rect(1280, 800, false), (Rect{90, 84, 1262, 686}));
    // The window is smaller than its bands: the right edge would be 282 and the bottom -14, so
    // both are raised to the left and top edges and the rectangle is empty.
    EXPECT_EQ(preview_rect(300, 100, true), (Rect{350, 84, 350, 84}));
    // At other scales every band grows with the DPI; 96 keeps the figures above.
    const struct {
        std::uint32_t dpi;
        std::int32_t width, height;
        bool expanded;
        Rect expected;
    } scaled[] = {
        {96, 1280, 800, true, {350, 84, 1262, 686}},
        {120, 1600, 1000, true, {438, 105, 1577, 857}},   // 125 %: 437.5 and 22.5 round up
        {144, 1920, 1200, true, {525, 126, 1893, 1029}},  // 150 %
        {144, 1921, 1201, false, {135, 126, 1894, 1030}},
        {192, 2560, 1600, true, {700, 168, 2524, 1372}},  // 200 %
        {192, 301, 99, true, {700, 168, 700, 168}},       // never inverted
    };
    // Each band is rounded before it is subtracted from the unscaled window size. At 120 DPI the
    // bottom band is 114 * 1.25 = 142.5, so 143, and 1000 - 143 = 857.
    for (const auto& c : scaled) {
        EXPECT_EQ(preview_rect(c.width, c.height, c.expanded, c.dpi), c.expected) << c.dpi << " " << c.width;
    }
    EXPECT_EQ(at_dpi(18, 120), 23) << "22.5 rounds up";
    EXPECT_EQ(at_dpi(1280, 144), 1920);

    EXPECT_TRUE(from_page_origin("https://velmo.ui/velmo.html", "velmo.ui"));
    // The host is compared without regard to case, and the path, query and fragment play no part.
    EXPECT_TRUE(from_page_origin("https://VELMO.UI/x?y#z", "velmo.ui"));
    EXPECT_TRUE(from_page_origin("https://velmo.ui", "velmo.ui"));
    // From here on one part differs each time: the scheme, an explicit port, a user name before
    // the host, a longer host that merely begins with the right one, and a file URL without any
    // host.
    EXPECT_FALSE(from_page_origin("http://velmo.ui/velmo.html", "velmo.ui"));
    EXPECT_FALSE(from_page_origin("https://velmo.ui:8443/velmo.html", "velmo.ui"));
    EXPECT_FALSE(from_page_origin("https://user@velmo.ui/velmo.html", "velmo.ui"));
    EXPECT_FALSE(from_page_origin("https://velmo.ui.evil.example/", "velmo.ui"));
    EXPECT_FALSE(from_page_origin("file:///C:/velmo.html", "velmo.ui"));
}

}  // namespace
}  // namespace velmo::ui
