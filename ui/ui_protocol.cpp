/*
 * Translates between the preview's web page and the native objects behind it. Outgoing state
 * becomes JSON objects tagged with a type; incoming text is split at bars into a command and its
 * arguments, which act on the renderer, the virtual camera or the panel. Nothing is posted until
 * the page has sent ready, so the latest status and host error are kept to be sent then. The
 * renderer holds the picture settings: changing one means reading them all, altering a part,
 * applying the whole and sending the result back to the page.
 */
#include "ui/ui_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "diagnostics/log_record.h"
#include "session/connection_policy.h"

namespace velmo::ui {

namespace {

const char* json_bool(bool value) {
    return value ? "true" : "false";
}

// Member by member, in order, without white space.
class JsonObject {
public:
    // The type member is written first and the brace stays open, so raw can put a comma before
    // every later member without a special case for the first.
    explicit JsonObject(std::string_view type) { text_ = "{\"type\":" + json_string(type); }
    JsonObject& string(std::string_view key, std::string_view value) { return raw(key, json_string(value)); }
    JsonObject& number(std::string_view key, double value) { return raw(key, json_number(value)); }
    JsonObject& boolean(std::string_view key, bool value) { return raw(key, json_bool(value)); }
    JsonObject& unsigned_integer(std::string_view key, std::uint64_t value) {
        return raw(key, std::to_string(value));
    }
    std::string done() { return text_ + "}"; }

private:
    // The value goes in as it stands, so it must already be valid JSON; the public methods see to
    // that by quoting or formatting it. Keys are not checked for duplicates.
    JsonObject& raw(std::string_view key, const std::string& value) {
        text_ += ",";
        text_ += json_string(key);
        text_ += ":";
        text_ += value;
        return *this;
    }
    std::string text_;
};

// The page's rotation values: degrees of a fixed rotation, by quarter turns, or "auto".
constexpr const char* kRotationDegrees[] = {"0", "90", "180", "270"};

const char* rotation_text(std::uint32_t rotation) {
    // Without a fixed number of turns the setting is automatic. A fixed one indexes the table, so
    // 3 turns give 270, and rotation_from_text maps that text back to 3.
    const auto turns = render::fixed_quarter_turns(rotation);
    return turns ? kRotationDegrees[*turns] : "auto";
}

// The setting for a page value; anything but one of the degrees is automatic.
std::uint32_t rotation_from_text(const std::string& value) {
    for (std::uint32_t turns = 0; turns < 4; ++turns) {
        if (value == kRotationDegrees[turns]) return render::rotation_setting(turns);
    }
    return render::rotation_setting(std::nullopt);
}

// strtof over the whole value (leading white space skipped); finite only. The program never
// leaves the classic "C" locale, so the separator is always a full stop.
std::optional<float> parse_number(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    const float parsed = std::strtof(begin, &end);
    // The whole text must be used up: 1.5 passes, while 1.5x stops at the x and is refused. A
    // value too large for a float, such as 1e99, becomes infinite and is refused too.
    if (end == nullptr || *end != '\0' || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}

}  // namespace

std::vector<std::string> split_command(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each bar closes a part, so empty parts in the middle are kept: a||b gives a, an empty part
    // and b.
    for (std::size_t bar = text.find('|'); bar != std::string_view::npos; bar = text.find('|', start)) {
        parts.emplace_back(text.substr(start, bar - start));
        start = bar + 1;
    }
    // An empty tail is dropped: panel followed by a bar gives one part, not two, and empty text
    // gives none. Callers that check the number of parts depend on this.
    if (start < text.size()) parts.emplace_back(text.substr(start));
    return parts;
}

std::string json_string(std::string_view text) {
    std::string out;
    const std::string escaped = json_escape(text);
    out.reserve(escaped.size() + 2);
    out += '"';
    out += escaped;
    out += '"';
    return out;
}

std::string json_number(double value) {
    // JSON has no notation for NaN or infinity; printing one would make the whole message
    // unreadable to the page.
    if (!std::isfinite(value)) value = 0;
    // snprintf follows the C library's locale, which the program never changes from "C".
    const int size = std::snprintf(nullptr, 0, "%.3f", value);
    std::string out(static_cast<std::size_t>(size), '\0');
    // The first call only measured the length. The extra byte is for snprintf's terminator, which
    // lands on the string's own; 59.94 comes out as 59.940.
    std::snprintf(out.data(), out.size() + 1, "%.3f", value);
    return out;
}

std::string status_json(const UiStatus& s) {
    return JsonObject("status")
        .string("connectionState", s.connection_state)
        .string("connectionDetail", s.connection_detail)
        .boolean("hasStreamConfig", s.has_stream_config)
        .unsigned_integer("width", s.width)
        .unsigned_integer("height", s.height)
        .unsigned_integer("rotationDegrees", s.rotation_degrees)
        .boolean("sourceMirrored", s.source_mirrored)
        .number("fps", s.fps)
        .number("bitrateMbps", s.bitrate_mbps)
        .unsigned_integer("drops", s.drops)
        .unsigned_integer("reconnects", s.reconnects)
        .boolean("hasLatency", s.has_latency)
        .boolean("latencyIsEndToEnd", s.latency_is_end_to_end)
        .number("latencyMs", s.latency_ms)
        .number("latencyUncertaintyMs", s.latency_uncertainty_ms)
        .boolean("hasLatencyBreakdown", s.has_latency_breakdown)
        .number("captureToSendMs", s.capture_to_send_ms)
        .number("senderToReceiveMs", s.sender_to_receive_ms)
        .number("receiveToDecoderMs", s.receive_to_decoder_ms)
        .number("decoderMs", s.decoder_ms)
        .number("decodedToPresentMs", s.decoded_to_present_ms)
        .unsigned_integer("decoderPendingInputs", s.decoder_pending_inputs)
        .done();
}

std::string settings_json(const render::PreviewSettings& p, bool panel_expanded,
                          const render::PresentationCapabilities& c,
                          const std::optional<vcam::VirtualCameraStatus>& camera) {
    // A missing camera controller is shown as the error state with its own detail text, so the
    // page needs no separate case for it.
    const std::string state =
        camera ? std::string(vcam::virtual_camera_state_name(static_cast<std::uint32_t>(camera->state)))
               : "error";
    const std::string detail = camera ? camera->text : "Virtual-camera controller unavailable";
    return JsonObject("settings")
        .boolean("flip", p.flip_horizontal)
        .string("rotation", rotation_text(p.rotation))
        .number("zoom", p.digital_zoom)
        .number("panX", p.pan_x)
        .number("panY", p.pan_y)
        .number("brightness", p.brightness)
        .number("contrast", p.contrast)
        .number("saturation", p.saturation)
        .number("sharpness", p.sharpness)
        .boolean("panelExpanded", panel_expanded)
        .boolean("capabilitiesKnown", c.processor_ready)
        .boolean("brightnessSupported", c.brightness_supported)
        .boolean("contrastSupported", c.contrast_supported)
        .boolean("saturationSupported", c.saturation_supported)
        .boolean("sharpnessSupported", c.sharpness_processor || c.sharpness_shader)
        .string("sharpnessPath", c.sharpness_processor ? "VideoProcessor" : "GPU shader")
        .boolean("virtualCameraAvailable", true)
        .string("virtualCameraState", state)
        .string("virtualCameraDetail", detail)
        .done();
}

std::string host_error_json(std::string_view text) {
    return JsonObject("hostError").string("detail", text).done();
}

StatusRates status_rates(const TickCounts& last, const TickCounts& now) {
    // Nanoseconds to seconds. With 30 more frames and 1,250,000 more bytes over half a second, the
    // result is 60 frames per second and 20 Mbit/s.
    const double dt = static_cast<double>(now.time_ns - last.time_ns) / 1e9;
    // Two readings with the same time would divide by zero; they give default rates instead.
    if (!(dt > 0)) return {};
    return {static_cast<double>(now.presented_frames - last.presented_frames) / dt,
            static_cast<double>(now.core_bytes - last.core_bytes) * 8.0 / dt / 1e6};
}

UiStatus ui_status_from(const session::SessionStatus& session, const StatusRates& rates) {
    UiStatus s;
    s.connection_state = std::string(session::state_name(session.state));
    s.connection_detail = session.message;
    // Before a stream configuration exists, the size, rotation and mirroring keep their defaults
    // and has_stream_config tells the page to disregard them.
    if (session.stream_config) {
        const auto& c = *session.stream_config;
        s.has_stream_config = true;
        s.width = c.width;
        s.height = c.height;
        // Quarter turns become degrees: 3 turns give 270.
        s.rotation_degrees = static_cast<std::uint32_t>(c.rotation_quarter_turns) * 90u;
        s.source_mirrored = c.mirror_horizontal;
    }
    s.fps = rates.fps;
    s.bitrate_mbps = rates.mbps;
    // The page shows one figure for four separate counters: frames not presented, invalid access
    // units, and queue entries flushed or dropped. Counts of 2, 1, 0 and 3 appear as 6.
    s.drops = session.counters.frames_not_presented + session.core.invalid_access_units +
              session.queue.flushed + session.queue.dropped;
    s.reconnects = session.counters.reconnects;
    const session::LatencyBreakdown& l = session.latency;
    s.has_latency = l.available;
    s.latency_is_end_to_end = l.e2e_clock_synchronised;
    s.latency_ms = l.e2e_ms;
    s.latency_uncertainty_ms = l.clock_uncertainty_ms;
    s.has_latency_breakdown = l.stage_sum_valid;
    s.capture_to_send_ms = l.capture_to_send_ms;
    s.sender_to_receive_ms = l.sender_to_receive_ms;
    s.receive_to_decoder_ms = l.receive_to_decoder_input_ms;
    s.decoder_ms = l.decoder_input_to_output_ms;
    s.decoded_to_present_ms = l.decoded_to_present_submit_ms;
    s.decoder_pending_inputs = l.decoder_pending_inputs;
    return s;
}

Rect preview_rect(std::int32_t width, std::int32_t height, bool panel_expanded, std::uint32_t dpi) {
    Rect r;
    r.left = at_dpi(panel_expanded ? 350 : 90, dpi);
    r.top = at_dpi(84, dpi);
    // In a window smaller than the margins the far edges stop at the near ones, so the rectangle
    // becomes empty but never inverted. With unscaled margins and a collapsed panel, 1280 by 720
    // gives 90, 84, 1262 and 606.
    r.right = std::max(r.left, width - at_dpi(18, dpi));
    r.bottom = std::max(r.top, height - at_dpi(114, dpi));
    return r;
}

// The error state maps to start so that the same button can try again. States not named here do
// nothing, so a click then neither starts nor stops the camera.
CameraToggle camera_toggle(vcam::VirtualCameraState state) {
    switch (state) {
        case vcam::VirtualCameraState::active:
            return CameraToggle::stop;
        case vcam::VirtualCameraState::not_active:
        case vcam::VirtualCameraState::error:
            return CameraToggle::start;
        default:
            return CameraToggle::nothing;
    }
}

bool from_page_origin(std::string_view uri, std::string_view virtual_host) {
    constexpr std::string_view scheme = "https://";
    if (uri.size() < scheme.size() || uri.substr(0, scheme.size()) != scheme) return false;
    const std::string_view rest = uri.substr(scheme.size());
    // The authority ends at the first slash, question mark or hash, or at the end of the text.
    // Comparing it whole, not as a prefix, refuses a longer host that merely begins with the
    // expected name.
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (authority.size() != virtual_host.size()) return false;  // also a port or user info
    for (std::size_t i = 0; i < authority.size(); ++i) {
        // Only ASCII letters are folded, independent of the locale. The scheme above is compared
        // exactly, so it must be in lower case.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(authority[i]) != lower(virtual_host[i])) return false;
    }
    return true;
}

void UiProtocol::post(const std::string& type, const std::string& json) {
    // Texts from before the page is ready are dropped here without counting as failures;
    // handle_web_message sends the current state once ready arrives.
    if (!page_ready_) return;
    RepeatLimiter& limiter = post_failures_[type];
    if (sink_.post(json)) {
        // A success clears the count for this type, so the next failure is logged at once as a
        // first one.
        limiter = RepeatLimiter{};
        return;
    }
    // A text that cannot be posted fails at the status rate: log the first and every thirtieth.
    if (limiter.should_log(type))
        sink_.log("warning", "webview2_post_message_failed", {{"message_type", "host_to_ui"}});
}

void UiProtocol::update_status(const UiStatus& status) {
    // Stored even while the page is not ready, because the ready command replays it.
    last_status_json_ = status_json(status);
    post("status", last_status_json_);
    if (renderer_ == nullptr) return;
    capabilities_ = renderer_->capabilities();
    // Until the processor is ready its capability flags say nothing final, and acting on them
    // would wipe the user's values. Afterwards an unsupported brightness, contrast or saturation
    // goes back to 0. Sharpness is left alone, since it can also run in a shader.
    if (capabilities_.processor_ready) {
        render::PreviewSettings settings = renderer_->settings();
        bool changed = false;
        const auto zero_unless = [&](bool supported, float& value) {
            if (!supported && value != 0.0f) {
                value = 0.0f;
                changed = true;
            }
        };
        zero_unless(capabilities_.brightness_supported, settings.brightness);
        zero_unless(capabilities_.contrast_supported, settings.contrast);
        zero_unless(capabilities_.saturation_supported, settings.saturation);
        // Applied only after a real change, since this runs on every status update.
        if (changed) renderer_->apply_settings(settings);
    }
    send_settings();
}

void UiProtocol::send_settings() {
    // No renderer: nothing that needs it is sent.
    if (renderer_ == nullptr) return;
    std::optional<vcam::VirtualCameraStatus> camera;
    if (camera_ != nullptr) camera = camera_->status();
    post("settings", settings_json(renderer_->settings(), panel_expanded_, capabilities_, camera));
}

void UiProtocol::show_host_error(std::string text) {
    last_host_error_ = std::move(text);
    post("hostError", host_error_json(last_host_error_));
}

void UiProtocol::set_pan(float x, float y) {
    if (renderer_ == nullptr) return;
    render::PreviewSettings settings = renderer_->settings();
    // Panning needs a picture that is zoomed in; at a zoom of 1.001 or less the call changes
    // nothing. The negated comparison also turns away a NaN zoom.
    if (!(settings.digital_zoom > 1.001f)) return;
    settings.pan_x = std::clamp(x, -1.0f, 1.0f);
    settings.pan_y = std::clamp(y, -1.0f, 1.0f);
    renderer_->apply_settings(settings);
    send_settings();
}

void UiProtocol::handle_web_message(const std::optional<std::string>& text) {
    if (!text) {
        reject("webview2_message_rejected", {{"reason", "message was not a string"}});
        return;
    }
    const std::vector<std::string> parts = split_command(*text);
    if (parts.empty()) return;
    const std::string& command = parts[0];
    if (command == "ready") {
        // Must be set before the posts below, which would otherwise be dropped. A reloaded page
        // may send ready again and gets the full state again.
        page_ready_ = true;
        if (!last_status_json_.empty()) post("status", last_status_json_);
        if (!last_host_error_.empty()) post("hostError", host_error_json(last_host_error_));
        send_settings();
    } else if (command == "panel" && parts.size() == 2) {
        panel_expanded_ = parts[1] != "0";
        send_settings();
        sink_.request_layout();
    } else if (command == "reset" && parts.size() == 1) {
        if (renderer_ != nullptr) renderer_->apply_settings(render::PreviewSettings{});
        send_settings();
    } else if (command == "virtualCamera" && parts.size() == 1) {
        if (camera_ != nullptr) {
            switch (camera_toggle(camera_->status().state)) {
                case CameraToggle::start:
                    camera_->start_async();
                    break;
                case CameraToggle::stop:
                    camera_->stop_async();
                    break;
                case CameraToggle::nothing:
                    break;
            }
        }
        // Sent whether or not anything was toggled. Later changes of the camera state reach the
        // page through update_status, which also ends by sending the settings.
        send_settings();
    } else if (command == "set" && parts.size() == 3) {
        apply_ui_setting(parts[1], parts[2]);
    } else {
        // Known commands with the wrong number of parts end here too, such as a set whose value
        // contains a bar and so splits into four.
        reject("webview2_message_rejected", {{"reason", "unknown command"}, {"message", *text}});
    }
}

void UiProtocol::apply_ui_setting(const std::string& name, const std::string& value) {
    if (renderer_ == nullptr) return;
    render::PreviewSettings settings = renderer_->settings();
    if (name == "flip") {
        settings.flip_horizontal = value == "1";
    } else if (name == "rotation") {
        settings.rotation = rotation_from_text(value);
    } else {
        // The number is parsed before the name is looked up, so an unknown setting with a bad
        // value is reported as an invalid number.
        const std::optional<float> number = parse_number(value);
        if (!number) {
            reject("webview2_setting_rejected", {{"setting", name}, {"reason", "invalid number"}});
            return;
        }
        // The pointer selects the member of the local copy to overwrite. On either rejection the
        // method returns before apply_settings, so the renderer keeps its settings and the page
        // gets no new ones.
        float* field = name == "zoom"         ? &settings.digital_zoom
                       : name == "panX"       ? &settings.pan_x
                       : name == "panY"       ? &settings.pan_y
                       : name == "brightness" ? &settings.brightness
                       : name == "contrast"   ? &settings.contrast
                       : name == "saturation" ? &settings.saturation
                       : name == "sharpness"  ? &settings.sharpness
                                              : nullptr;
        if (field == nullptr) {
            reject("webview2_setting_rejected", {{"setting", name}, {"reason", "unknown setting"}});
            return;
        }
        *field = *number;
    }
    renderer_->apply_settings(settings);
    send_settings();
}

}  // namespace velmo::ui
