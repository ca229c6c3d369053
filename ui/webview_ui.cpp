/*
 * Hosts the control page in a WebView2 control and carries text between it and the UiProtocol
 * member, which makes the decisions. Start-up is a chain: create checks the page, the runtime and
 * the data folder, then WebView2 calls back into environment_created and controller_created, which
 * sets up the control and navigates. Incoming messages pass an origin check before the protocol
 * sees them; outgoing ones come back through the private UiSink methods. Failures inside create
 * return through its error argument, later ones go to fail_initialization. The object must be
 * owned by a shared_ptr before create, because the callbacks reach it through weak_from_this.
 */
#include "ui/webview_ui.h"

#include <shlobj.h>

#include <vector>

#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"
#include "ui/webview_handler.h"

namespace velmo::windows {

using Microsoft::WRL::ComPtr;

namespace {

// The fields run alpha, red, green, blue: 255 is fully opaque, and the colour is red 25, green 26,
// blue 24.
constexpr COREWEBVIEW2_COLOR kBackground{255, 25, 26, 24};
// Built from the same constant as the folder mapping in show_page, so the two cannot drift apart.
// The file name is fixed here, while create takes only the folder from page_path, so the page that
// was checked is the one shown only if it is called velmo.html.
const std::wstring kStartUrl = std::wstring(L"https://") + kVirtualHost + L"/velmo.html";

// A string WebView2 allocated, freed with CoTaskMemFree; empty when the call failed.
template <class Get>
std::wstring taken_string(Get&& get) {
    LPWSTR raw = nullptr;
    const HRESULT hr = get(&raw);
    // Takes ownership after the call, once raw holds its final value, and before the copy, so the
    // memory is freed even if building the wstring throws.
    const UniqueTaskMemory<wchar_t> owner(raw);
    return SUCCEEDED(hr) && raw != nullptr ? std::wstring(raw) : std::wstring();
}

// A URI that could not be read arrives here as an empty string, which has no https scheme and so
// counts as foreign.
bool from_our_origin(const std::wstring& uri) {
    return ui::from_page_origin(utf8_from_wide(uri), kVirtualHostUtf8);
}

using GetTempPath2Function = DWORD(WINAPI*)(DWORD, LPWSTR);

// LocalAppData\Velmo\WebView2, else the temporary folder's; empty when neither is known.
std::wstring user_data_folder() {
    PWSTR known = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &known);
    // The shell's buffer is the caller's to free whether or not the call succeeded, so it is owned
    // before hr is looked at.
    const UniqueTaskMemory<wchar_t> owner(known);
    std::wstring base;
    if (SUCCEEDED(hr) && known != nullptr && *known != 0) {
        base = known;
    } else {
        // GetTempPath2W is newer than our headers and than some systems: found at run time.
        const auto temp2 = reinterpret_cast<GetTempPath2Function>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
        wchar_t buffer[MAX_PATH + 2] = {};
        const DWORD length =
            temp2 != nullptr ? temp2(MAX_PATH + 1, buffer) : GetTempPathW(MAX_PATH + 1, buffer);
        // On success the length leaves out the final null, so at most 260 fits the 261 characters
        // offered. A larger result is the size that would have been needed, and the buffer then
        // holds no usable path.
        if (length == 0 || length > MAX_PATH + 1) return {};
        base.assign(buffer, length);
    }
    while (!base.empty() && (base.back() == L'\\' || base.back() == L'/')) base.pop_back();
    return base + L"\\Velmo\\WebView2";
}

}  // namespace

// The bytes are read only to be judged and are then dropped; WebView2 loads the page itself later
// through the host mapping. Checking here lets create report a bad page at once instead of showing
// a blank control.
bool load_ui_page(const std::wstring& page_path, std::string& error) {
    const UniqueHandle file(CreateFileW(page_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        error = "WebView2 UI asset was not found: " + utf8_from_wide(page_path);
        return false;
    }
    std::string bytes;
    char chunk[65536];
    DWORD read = 0;
    while (ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
    // The mark goes first, so a file holding nothing but a BOM counts as empty.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    if (strict_wide_from_utf8(bytes).empty()) {
        error = "WebView2 UI asset is empty or not valid UTF-8: " + utf8_from_wide(page_path);
        return false;
    }
    return true;
}

// The protocol keeps a pointer into renderer_port_, so that member must stay declared before
// protocol_. The camera is null until create supplies one, and the sink is this object itself.
WebViewUi::WebViewUi(StructuredLog& log, PreviewRenderer* renderer, ErrorBox error_box)
    : log_(log),
      error_box_(std::move(error_box)),
      renderer_port_(renderer != nullptr ? std::optional<RendererPort>(std::in_place, *renderer)
                                         : std::nullopt),
      protocol_(renderer_port_ ? &*renderer_port_ : nullptr, nullptr, *this) {}

// Handlers are detached while the webview still exists, and only for tokens that were stored. The
// controller is closed explicitly, since releasing our reference alone need not shut the control
// down.
WebViewUi::~WebViewUi() {
    if (webview_) {
        if (message_token_) webview_->remove_WebMessageReceived(*message_token_);
        if (navigation_token_) webview_->remove_NavigationStarting(*navigation_token_);
        if (new_window_token_) webview_->remove_NewWindowRequested(*new_window_token_);
    }
    webview_.Reset();
    if (controller_) controller_->Close();
    controller_.Reset();
    environment_.Reset();
}

bool WebViewUi::create(HWND parent, const std::wstring& page_path, VirtualCameraController* camera,
                       std::string& error) {
    error.clear();
    if (parent == nullptr) {
        error = "WebView2 requires a parent window.";
        return false;
    }
    if (!load_ui_page(page_path, error)) return false;
    LPWSTR version = nullptr;
    const HRESULT probed = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
    // The version text is logged further down, so its owner has to live until create returns.
    const UniqueTaskMemory<wchar_t> version_owner(version);
    if (FAILED(probed) || version == nullptr || *version == 0) {
        error =
            "Microsoft Edge WebView2 Runtime is unavailable. Install the Evergreen WebView2 Runtime and "
            "relaunch Velmo (HRESULT " +
            hresult_hex(probed) + ").";
        return false;
    }
    parent_ = parent;
    const std::size_t separator = page_path.find_last_of(L"\\/");
    page_folder_ = separator == std::wstring::npos ? std::wstring() : page_path.substr(0, separator);
    while (!page_folder_.empty() && (page_folder_.back() == L'\\' || page_folder_.back() == L'/'))
        page_folder_.pop_back();
    user_data_folder_ = user_data_folder();
    if (user_data_folder_.empty()) {
        error = "Could not find a folder for the WebView2 user data (" + win32_error_message(GetLastError()) +
                ").";
        return false;
    }
    // Makes missing parent folders too. A folder that is already there, the usual case after the
    // first run, also gives a nonzero result, so the result does not decide anything here.
    SHCreateDirectoryExW(nullptr, user_data_folder_.c_str(), nullptr);
    if (camera != nullptr) {
        // The port is built in place inside the optional, so the address handed to the protocol
        // stays good for as long as this object lives.
        camera_port_.emplace(*camera);
        protocol_.set_camera(&*camera_port_);
    }
    log_.write("info", "webview2_runtime_probe",
               {{"status", "available"},
                {"version", utf8_from_wide(version)},
                {"distribution", "Evergreen"},
                {"video_path", "native_D3D11_child_window"}});
    const std::weak_ptr<WebViewUi> weak = weak_from_this();
    const auto handler =
        WebViewHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                       ICoreWebView2Environment*>::make([weak](HRESULT hr, ICoreWebView2Environment* e) {
            if (const auto self = weak.lock()) self->environment_created(hr, e);
        });
    // The null folder selects the installed runtime, the one probed above. WebView2 holds its own
    // reference to the handler, so the local one may go when create returns.
    const HRESULT started =
        CreateCoreWebView2EnvironmentWithOptions(nullptr, user_data_folder_.c_str(), nullptr, handler.Get());
    if (FAILED(started)) {
        error = "Could not start WebView2 environment creation (" + hresult_hex(started) + ").";
        return false;
    }
    return true;
}

// Runs from the message loop after create has returned, so there is no caller left to take an
// error.
void WebViewUi::environment_created(HRESULT result, ICoreWebView2Environment* environment) {
    if (FAILED(result) || environment == nullptr) {
        fail_initialization("WebView2 environment creation failed (" + hresult_hex(result) + ").");
        return;
    }
    // The argument is only lent for the callback; the ComPtr assignment adds the reference that
    // keeps it.
    environment_ = environment;
    const std::weak_ptr<WebViewUi> weak = weak_from_this();
    const auto handler =
        WebViewHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                       ICoreWebView2Controller*>::make([weak](HRESULT hr, ICoreWebView2Controller* c) {
            if (const auto self = weak.lock()) self->controller_created(hr, c);
        });
    const HRESULT started = environment_->CreateCoreWebView2Controller(parent_, handler.Get());
    if (FAILED(started))
        fail_initialization("WebView2 controller creation could not start (" + hresult_hex(started) + ").");
}

// The order matters: settings take effect at the next navigation, and the message handler must be
// in place before the page can send its first message. Both therefore come before show_page.
void WebViewUi::controller_created(HRESULT result, ICoreWebView2Controller* controller) {
    if (FAILED(result) || controller == nullptr) {
        fail_initialization("WebView2 controller creation failed (" + hresult_hex(result) + ").");
        return;
    }
    controller_ = controller;
    if (FAILED(controller_->get_CoreWebView2(&webview_)) || !webview_) {
        // A null webview_ is what makes showing_our_page answer false, so later posts are dropped
        // instead of reaching a half-made control.
        webview_.Reset();
        fail_initialization("WebView2 did not expose its CoreWebView2 instance.");
        return;
    }
    configure_webview();
    if (!add_event_handlers()) return;
    show_page();
}

// Scripts and messages on; everything a user could reach besides our page off.
void WebViewUi::configure_webview() {
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webview_->get_Settings(&settings)) && settings) {
        settings->put_IsScriptEnabled(TRUE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        // The page needs no host objects; none are reachable from script.
        settings->put_AreHostObjectsAllowed(FALSE);
    }
    // The background colour belongs to a later interface. A runtime without it keeps its default
    // colour, and start-up goes on.
    ComPtr<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(controller_.As(&controller2))) controller2->put_DefaultBackgroundColor(kBackground);
}

// The message bridge (false, reported, when it cannot be registered) and the navigation guards.
bool WebViewUi::add_event_handlers() {
    const std::weak_ptr<WebViewUi> weak = weak_from_this();
    const auto on_message = WebViewHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                           ICoreWebView2WebMessageReceivedEventArgs*>::
        make([weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (const auto self = weak.lock(); self && args != nullptr) self->web_message_received(args);
        });
    EventRegistrationToken token{};
    const HRESULT registered = webview_->add_WebMessageReceived(on_message.Get(), &token);
    if (FAILED(registered)) {
        fail_initialization("Could not register the WebView2 message bridge (" + hresult_hex(registered) +
                            ").");
        return false;
    }
    // The token variable is reused for the next two registrations, so each value is copied out
    // only after its own call succeeded. The destructor relies on this.
    message_token_ = token;
    // Only our page is ever shown: other navigations are cancelled, new windows refused.
    const auto on_navigation = WebViewHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                              ICoreWebView2NavigationStartingEventArgs*>::
        make([weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            if (const auto self = weak.lock(); self && args != nullptr) self->navigation_starting(args);
        });
    if (SUCCEEDED(webview_->add_NavigationStarting(on_navigation.Get(), &token))) navigation_token_ = token;
    const auto on_new_window = WebViewHandler<
        ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
        ICoreWebView2NewWindowRequestedEventArgs*>::make([](ICoreWebView2*,
                                                            ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Marking the request handled without supplying a window means none opens. It needs
        // nothing from the UI, so the lambda captures nothing.
        if (args != nullptr) args->put_Handled(TRUE);
    });
    if (SUCCEEDED(webview_->add_NewWindowRequested(on_new_window.Get(), &token))) new_window_token_ = token;
    return true;
}

// Our folder under our origin, then the page.
void WebViewUi::show_page() {
    ComPtr<ICoreWebView2_3> webview3;
    // Folder mapping needs this newer interface; if it is absent, its HRESULT takes the same error
    // path as a failed mapping. The mapping must precede Navigate, or the host name would not lead
    // to our folder.
    HRESULT mapped = webview_.As(&webview3);
    if (SUCCEEDED(mapped)) {
        mapped = webview3->SetVirtualHostNameToFolderMapping(
            kVirtualHost, page_folder_.c_str(), COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY_CORS);
    }
    if (FAILED(mapped)) {
        fail_initialization("Could not map the bundled Velmo UI assets (" + hresult_hex(mapped) + ").");
        return;
    }
    controller_->put_IsVisible(TRUE);
    // Uses the size from the last set_bounds, which may have come before the controller existed.
    controller_->put_Bounds(RECT{0, 0, width_, height_});
    const HRESULT navigated = webview_->Navigate(kStartUrl.c_str());
    if (FAILED(navigated)) {
        fail_initialization("Could not load the bundled Velmo UI (" + hresult_hex(navigated) + ").");
        return;
    }
    log_.write("info", "webview2_ui_initialized",
               {{"asset", "ui/velmo.html"},
                {"asset_origin", std::string("https://") + kVirtualHostUtf8},
                {"bridge", "postMessage"},
                {"video_in_javascript", "false"}});
    request_layout();
}

void WebViewUi::fail_initialization(const std::string& text) {
    // Stored before the message box, which blocks until it is closed while other window messages
    // are still handled.
    protocol_.remember_host_error(text);
    log_.write("error", "webview2_initialization_failed", {{"error", text}});
    // The program keeps running: the window stays, without a working UI.
    if (error_box_) {
        error_box_(parent_, text);
    } else {
        MessageBoxW(parent_, wide_from_utf8(text).c_str(), L"Velmo WebView2", MB_ICONERROR | MB_OK);
    }
}

// Negative sizes become 0. The size is remembered even without a controller, and show_page applies
// it later.
void WebViewUi::set_bounds(int width, int height) {
    width_ = width < 0 ? 0 : width;
    height_ = height < 0 ? 0 : height;
    if (controller_) controller_->put_Bounds(RECT{0, 0, width_, height_});
}

void WebViewUi::request_layout() {
    if (parent_ == nullptr) return;
    RECT client{};
    GetClientRect(parent_, &client);
    const int width = client.right - client.left < 0 ? 0 : client.right - client.left;
    const int height = client.bottom - client.top < 0 ? 0 : client.bottom - client.top;
    // Repeats the current size to the parent so that its own WM_SIZE handling does the layout,
    // before this call returns. Width goes in the low 16 bits and height in the high: 1280 by 720
    // is sent as 0x02D00500.
    SendMessageW(parent_, WM_SIZE, 0, MAKELPARAM(width & 0xFFFF, height & 0xFFFF));
}

// Asked afresh for each post, because the source changes with navigation; before the first one it
// is about:blank, which is not ours.
bool WebViewUi::showing_our_page() {
    return webview_ && from_our_origin(taken_string([&](LPWSTR* out) { return webview_->get_Source(out); }));
}

bool WebViewUi::post(const std::string& json) {
    // Not yet (or no longer) our page: dropped silently, nothing of ours goes to another origin.
    if (!showing_our_page()) return true;
    const std::wstring wide = strict_wide_from_utf8(json);
    // An empty conversion means the text was not valid UTF-8, and it is reported as a failed post.
    // A dropped message above returns true, so the protocol does not take it for a failure.
    return !wide.empty() && SUCCEEDED(webview_->PostWebMessageAsJson(wide.c_str()));
}

void WebViewUi::log(std::string_view level, std::string_view event, const ui::Fields& fields) {
    write_owned(log_, level, event, fields);
}

void WebViewUi::web_message_received(ICoreWebView2WebMessageReceivedEventArgs* args) {
    const std::wstring source = taken_string([&](LPWSTR* out) { return args->get_Source(out); });
    // The sender is checked before the body is read, so text from another origin never reaches the
    // protocol.
    if (!from_our_origin(source)) {
        log_.write("warning", "webview2_message_rejected",
                   {{"reason", "unexpected origin"}, {"source", utf8_from_wide(source)}});
        return;
    }
    LPWSTR raw = nullptr;
    const HRESULT hr = args->TryGetWebMessageAsString(&raw);
    const UniqueTaskMemory<wchar_t> owner(raw);
    // The call fails when the page posted something other than a string, such as an object; the
    // protocol is told by nullopt, which differs from an empty string.
    if (FAILED(hr) || raw == nullptr) {
        protocol_.handle_web_message(std::nullopt);
        return;
    }
    protocol_.handle_web_message(utf8_from_wide(raw));
}

void WebViewUi::navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
    const std::wstring uri = taken_string([&](LPWSTR* out) { return args->get_Uri(out); });
    if (from_our_origin(uri)) return;
    args->put_Cancel(TRUE);
    log_.write("warning", "webview2_navigation_blocked", {{"uri", utf8_from_wide(uri)}});
}

}  // namespace velmo::windows
