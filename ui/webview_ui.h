// The control page in a WebView2 control that covers the main window's client area: checks
// the page and the runtime, creates the environment and controller asynchronously on the UI
// thread, maps the page's folder to a virtual host, navigates, and carries the page's
// protocol (UiProtocol) over the web-message bridge. Only pages of our own origin are heard,
// shown or posted to. The preview is a native child window in the rectangle the page leaves.
#pragma once

#include <windows.h>

#include <wrl/client.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diagnostics/structured_log.h"
#include "platform/webview2.h"
#include "render/preview_renderer.h"
#include "ui/ui_protocol.h"
#include "vcam/virtual_camera_controller.h"

namespace velmo::windows {

inline constexpr wchar_t kVirtualHost[] = L"velmo.example";
inline constexpr char kVirtualHostUtf8[] = "velmo.example";

// The page file as WebView2 will read it: readable, and UTF-8 with content after any BOM.
bool load_ui_page(const std::wstring& page_path, std::string& error);

// Made shared: the handlers hold weak references. UI thread only.
class WebViewUi : public std::enable_shared_from_this<WebViewUi>, private ui::UiSink {
public:
    // How an asynchronous failure is shown (owner, text); null: a message box "Velmo WebView2".
    using ErrorBox = std::function<void(HWND owner, const std::string& text)>;
    // renderer may be null: nothing that needs it is sent or applied.
    WebViewUi(StructuredLog& log, PreviewRenderer* renderer, ErrorBox error_box = nullptr);
    WebViewUi(const WebViewUi&) = delete;
    WebViewUi& operator=(const WebViewUi&) = delete;
    ~WebViewUi() override;

    // True once environment creation has started; the rest completes on the message loop.
    bool create(HWND parent, const std::wstring& page_path, VirtualCameraController* camera,
                std::string& error);
    void set_bounds(int width, int height);
    ui::Rect preview_rect(int width, int height, std::uint32_t dpi = 96) const {
        return protocol_.preview_rect(width, height, dpi);
    }

    void update_status(const ui::UiStatus& status) { protocol_.update_status(status); }
    void send_settings() { protocol_.send_settings(); }
    void show_host_error(const std::string& text) { protocol_.show_host_error(text); }
    void set_pan(float x, float y) { protocol_.set_pan(x, y); }

private:
    class RendererPort : public ui::UiRenderer {
    public:
        explicit RendererPort(PreviewRenderer& renderer) : renderer_(renderer) {}
        render::PreviewSettings settings() override { return renderer_.settings(); }
        void apply_settings(const render::PreviewSettings& settings) override {
            renderer_.apply_settings(settings);
        }
        render::PresentationCapabilities capabilities() override { return renderer_.capabilities(); }

    private:
        PreviewRenderer& renderer_;
    };
    class CameraPort : public ui::UiCamera {
    public:
        explicit CameraPort(VirtualCameraController& camera) : camera_(camera) {}
        vcam::VirtualCameraStatus status() override { return camera_.status(); }
        void start_async() override { camera_.start_async(); }
        void stop_async() override { camera_.stop_async(); }

    private:
        VirtualCameraController& camera_;
    };

    void environment_created(HRESULT result, ICoreWebView2Environment* environment);
    void controller_created(HRESULT result, ICoreWebView2Controller* controller);
    void configure_webview();
    bool add_event_handlers();
    void show_page();
    void fail_initialization(const std::string& text);
    void web_message_received(ICoreWebView2WebMessageReceivedEventArgs* args);
    void navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
    bool showing_our_page();

    // ui::UiSink
    bool post(const std::string& json) override;
    void log(std::string_view level, std::string_view event, const ui::Fields& fields) override;
    void request_layout() override;

    StructuredLog& log_;
    ErrorBox error_box_;
    std::optional<RendererPort> renderer_port_;
    std::optional<CameraPort> camera_port_;
    ui::UiProtocol protocol_;
    HWND parent_ = nullptr;
    std::wstring page_folder_, user_data_folder_;
    Microsoft::WRL::ComPtr<ICoreWebView2Environment> environment_;
    Microsoft::WRL::ComPtr<ICoreWebView2Controller> controller_;
    Microsoft::WRL::ComPtr<ICoreWebView2> webview_;
    std::optional<EventRegistrationToken> message_token_, navigation_token_, new_window_token_;
    int width_ = 0, height_ = 0;
};

}  // namespace velmo::windows
