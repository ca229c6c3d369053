// The control page's message protocol without Windows: the host's "status", "settings" and
// "hostError" texts, the page's pipe-separated commands, the preview rectangle the page keeps
// free, and the status rates. WebViewUi carries it to the WebView2 control; the renderer, the
// virtual camera and the page are ports here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/repeat_limiter.h"
#include "render/preview_geometry.h"
#include "session/session_book.h"
#include "vcam/virtual_camera_rules.h"

namespace velmo::ui {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each bar ends a part; the text after the last bar is a part only when not empty.
std::vector<std::string> split_command(std::string_view text);
// A JSON string with the log's escaping.
std::string json_string(std::string_view text);
// Three decimals, a full stop; not finite: 0.
std::string json_number(double value);

struct UiStatus {
    std::string connection_state, connection_detail;
    bool has_stream_config = false;
    std::uint32_t width = 0, height = 0, rotation_degrees = 0;
    bool source_mirrored = false;
    double fps = 0, bitrate_mbps = 0;
    std::uint64_t drops = 0, reconnects = 0;
    bool has_latency = false, latency_is_end_to_end = false;
    double latency_ms = 0, latency_uncertainty_ms = 0;
    bool has_latency_breakdown = false;
    double capture_to_send_ms = 0, sender_to_receive_ms = 0, receive_to_decoder_ms = 0, decoder_ms = 0,
           decoded_to_present_ms = 0;
    std::uint64_t decoder_pending_inputs = 0;
};
std::string status_json(const UiStatus& status);
// camera: nothing when there is no controller ("error", "Virtual-camera controller unavailable").
std::string settings_json(const render::PreviewSettings& settings, bool panel_expanded,
                          const render::PresentationCapabilities& capabilities,
                          const std::optional<vcam::VirtualCameraStatus>& camera);
std::string host_error_json(std::string_view text);

// The status timer's rates between two ticks; 0 and 0 when no time passed.
struct TickCounts {
    std::int64_t time_ns = 0;
    std::uint64_t presented_frames = 0;
    std::uint64_t core_bytes = 0;
};
struct StatusRates {
    double fps = 0, mbps = 0;
};
StatusRates status_rates(const TickCounts& last, const TickCounts& now);
// The "status" record of a session snapshot and the rates since the last tick.
UiStatus ui_status_from(const session::SessionStatus& session, const StatusRates& rates);

struct Rect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};
// A length given at 96 DPI, at the window's DPI (rounded to the nearest pixel).
constexpr std::int32_t at_dpi(std::int32_t length, std::uint32_t dpi) {
    return static_cast<std::int32_t>((static_cast<std::int64_t>(length) * dpi + 48) / 96);
}
// Where the preview child sits in the main window's client area, beside the page's panel: the
// page's bands are CSS pixels, which the control draws at the monitor's scale (DPI / 96).
Rect preview_rect(std::int32_t width, std::int32_t height, bool panel_expanded, std::uint32_t dpi = 96);

enum class CameraToggle { start, stop, nothing };
CameraToggle camera_toggle(vcam::VirtualCameraState state);

// The page's messages count only from the page's own origin: https, the virtual host (any
// letter case), no port, no user info.
bool from_page_origin(std::string_view uri, std::string_view virtual_host);

// What the protocol needs of the others.
class UiRenderer {
public:
    virtual ~UiRenderer() = default;
    virtual render::PreviewSettings settings() = 0;
    virtual void apply_settings(const render::PreviewSettings& settings) = 0;
    virtual render::PresentationCapabilities capabilities() = 0;
};
class UiCamera {
public:
    virtual ~UiCamera() = default;
    virtual vcam::VirtualCameraStatus status() = 0;
    virtual void start_async() = 0;
    virtual void stop_async() = 0;
};
class UiSink {
public:
    virtual ~UiSink() = default;
    // The text to the page; false when it could not be posted.
    virtual bool post(const std::string& json) = 0;
    virtual void log(std::string_view level, std::string_view event, const Fields& fields) = 0;
    virtual void request_layout() = 0;
};

// The protocol's state and decisions; UI thread only. renderer and camera may be null.
class UiProtocol {
public:
    UiProtocol(UiRenderer* renderer, UiCamera* camera, UiSink& sink)
        : renderer_(renderer), camera_(camera), sink_(sink) {}
    // The camera arrives after the protocol is made (null: none).
    void set_camera(UiCamera* camera) { camera_ = camera; }

    // A page message: the text, or nothing when the message was not a string.
    void handle_web_message(const std::optional<std::string>& text);
    void update_status(const UiStatus& status);
    void send_settings();
    void show_host_error(std::string text);
    // Kept for the page's "ready" without posting (a failed initialization).
    void remember_host_error(std::string text) { last_host_error_ = std::move(text); }
    void set_pan(float x, float y);

    bool panel_expanded() const { return panel_expanded_; }
    bool page_ready() const { return page_ready_; }
    Rect preview_rect(std::int32_t width, std::int32_t height, std::uint32_t dpi = 96) const {
        return ui::preview_rect(width, height, panel_expanded_, dpi);
    }

private:
    void post(const std::string& type, const std::string& json);
    void apply_ui_setting(const std::string& name, const std::string& value);
    void reject(std::string_view event, const Fields& fields) { sink_.log("warning", event, fields); }

    UiRenderer* const renderer_;
    UiCamera* camera_;
    UiSink& sink_;
    bool page_ready_ = false;
    bool panel_expanded_ = true;
    std::string last_status_json_, last_host_error_;
    render::PresentationCapabilities capabilities_{false, false, false, false, false, true};
    std::map<std::string, RepeatLimiter> post_failures_;  // by message type
};

}  // namespace velmo::ui
