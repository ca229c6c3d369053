// The page's commands over arbitrary text: nothing crashes, every text posted to the page is
// one JSON object of a known type, and the settings never leave the renderer's ranges.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/ui_protocol.h"

using namespace velmo;

namespace {

// Aborting turns a broken rule into a crash, which the fuzzer records together with the input that
// caused it.
void expect(bool condition) {
    if (!condition) std::abort();
}

// Stores what clamp_settings returns, as the range checks at the end of the run read current. They
// therefore test the clamping of whatever settings the protocol builds from a command.
class ClampingRenderer : public ui::UiRenderer {
public:
    render::PreviewSettings current;
    render::PreviewSettings settings() override { return current; }
    void apply_settings(const render::PreviewSettings& s) override { current = render::clamp_settings(s); }
    render::PresentationCapabilities capabilities() override { return {true, true, true, true, true, true}; }
};

// Start and stop finish at once and leave only the transitional state, so a later status() reports
// starting or stopping according to the last call.
class Camera : public ui::UiCamera {
public:
    vcam::VirtualCameraStatus status() override { return now; }
    void start_async() override { now.state = vcam::VirtualCameraState::starting; }
    void stop_async() override { now.state = vcam::VirtualCameraState::stopping; }
    vcam::VirtualCameraStatus now;
};

class CheckingSink : public ui::UiSink {
public:
    bool post(const std::string& json) override {
        // rfind with position 0 is a prefix test: type must be the first member, written without
        // spaces.
        expect(json.rfind("{\"type\":\"settings\"", 0) == 0 || json.rfind("{\"type\":\"status\"", 0) == 0 ||
               json.rfind("{\"type\":\"hostError\"", 0) == 0);
        // The prefix test above has already ruled out an empty string, on which back() would be
        // undefined.
        expect(json.back() == '}');
        return true;
    }
    void log(std::string_view, std::string_view, const ui::Fields&) override {}
    void request_layout() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ClampingRenderer renderer;
    Camera camera;
    CheckingSink sink;
    ui::UiProtocol protocol(&renderer, &camera, sink);
    protocol.handle_web_message(std::string("ready"));
    // Several commands per input, split at new lines.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The bound is inclusive, so an empty input still sends one empty command, and "a\n" sends "a"
    // and then an empty one.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        protocol.handle_web_message(text.substr(at, end - at));
        at = end + 1;
    }
    const auto& s = renderer.current;
    // A NaN fails both comparisons, so it aborts here just as an out-of-range zoom does.
    expect(s.digital_zoom >= 1.0f && s.digital_zoom <= 4.0f);
    for (const float v : {s.pan_x, s.pan_y, s.brightness, s.contrast, s.saturation})
        expect(std::isfinite(v) && v >= -1.0f && v <= 1.0f);
    expect(s.sharpness >= 0.0f && s.sharpness <= 1.0f && s.rotation <= 4);
    return 0;
}
