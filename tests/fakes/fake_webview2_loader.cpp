// A stand-in for Microsoft's WebView2Loader.dll, named exactly like it, for Wine (which has no
// WebView2 runtime). Scripted by environment variables, it records every call, one UTF-8 line
// each, to the file VELMO_FAKE_WEBVIEW2_RECORD names, and completes every asynchronous call
// later on the calling thread, through its message loop (a thread timer).
//   VELMO_FAKE_WEBVIEW2_RUNTIME   "missing" (0x80070002) or "versionless"; else version "120.0.0.0"
//   VELMO_FAKE_WEBVIEW2_FAIL      one step that fails: "environment_start", "environment",
//                                 "controller_start", "controller", "webview", "bridge",
//                                 "mapping", "navigate", "no_controller2", "no_webview3"
//   VELMO_FAKE_WEBVIEW2_EVENTS    after the navigation, one event per line, in order:
//                                 "S <source> <text>"  a string message (rest of the line)
//                                 "J <source> <json>"  a message that is not a string
//                                 "N <uri>"            a navigation starting
//                                 "W <uri>"            a new window requested
// The source "page" stands for the page's own URL. Everything else answers E_NOTIMPL.
#include <windows.h>

#include <objbase.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/webview2.h"
#include "tests/fakes/fake_com.h"
#include "tests/fakes/fake_dll_script.h"

namespace {

using Microsoft::WRL::ComPtr;
using velmo::windows::test::environment;
using velmo::windows::test::FakeRefCount;
using velmo::windows::test::make_fake;
using velmo::windows::test::utf8;

// The whole variable must equal the step name, so a run fails at most one step; a joined value
// such as "mapping,navigate" matches none. It is read again at each check.
bool failing(const wchar_t* step) {
    return environment(L"VELMO_FAKE_WEBVIEW2_FAIL") == step;
}

// Most callers record before they test for a scripted failure, so a refused call still leaves its
// line.
void record(const std::string& line) {
    velmo::windows::test::append_record(L"VELMO_FAKE_WEBVIEW2_RECORD", line);
}

wchar_t* task_string(const std::wstring& text) {
    auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out != nullptr) wcscpy(out, text.c_str());
    return out;
}

// Work for later, on this thread's message loop, one item per timer tick.
std::deque<std::function<void()>> later_queue;
// Zero means that no timer is running. later() starts one only then, so a burst of work shares a
// single timer.
UINT_PTR later_timer = 0;
// The timer outlives the last item by one tick: with two items queued, ticks one and two run them
// and tick three finds the queue empty and stops the timer. Work added before that tick reuses the
// running timer.
void CALLBACK run_later(HWND, UINT, UINT_PTR, DWORD) {
    if (later_queue.empty()) {
        // A timer without a window is known only by the id SetTimer returned, so that id is needed
        // here, and it is cleared so that later() can start a new timer.
        KillTimer(nullptr, later_timer);
        later_timer = 0;
        return;
    }
    // The item leaves the queue before it runs. Work may call later() again or pump messages
    // itself, and a nested tick would otherwise run the same item a second time.
    auto work = std::move(later_queue.front());
    later_queue.pop_front();
    work();
}
// Neither the queue nor the timer has a lock, so all use must stay on one thread. That thread must
// dispatch messages, or nothing queued here ever runs.
void later(std::function<void()> work) {
    later_queue.push_back(std::move(work));
    // With a null window SetTimer ignores the id passed in and returns a new one. WM_TIMER goes to
    // the thread that made this call, which is what keeps completions on the caller's thread.
    if (later_timer == 0) later_timer = SetTimer(nullptr, 0, 10, run_later);
}

// A fixed text that raise() puts in place of the word "page". It does not follow the address last
// given to Navigate.
const std::wstring kPageUrl = L"https://velmo.example/velmo.html";

// Setters write a line such as "setting IsScriptEnabled false" and keep nothing, so the getters
// have no value to give. Having no state, a new object for each get_Settings call behaves the same
// as a shared one.
class FakeSettings : public ICoreWebView2Settings, public FakeRefCount {
public:
    VELMO_FAKE_UNKNOWN(ICoreWebView2Settings, __uuidof(ICoreWebView2Settings))
#define VELMO_PUT(name)                                                         \
    HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {                 \
        record(std::string("setting " #name " ") + (value ? "true" : "false")); \
        return S_OK;                                                            \
    }
    VELMO_PUT(IsScriptEnabled)
    VELMO_PUT(IsWebMessageEnabled)
    VELMO_PUT(AreDefaultScriptDialogsEnabled)
    VELMO_PUT(IsStatusBarEnabled)
    VELMO_PUT(AreDevToolsEnabled)
    VELMO_PUT(AreDefaultContextMenusEnabled)
    VELMO_PUT(AreHostObjectsAllowed)
    VELMO_PUT(IsZoomControlEnabled)
    VELMO_PUT(IsBuiltInErrorPageEnabled)
#undef VELMO_PUT
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) override {
        return E_NOTIMPL;
    }
};

// One scripted message as the handler sees it. Both readers return the same text; is_string_ only
// decides whether the string reader succeeds.
class FakeMessageArgs : public ICoreWebView2WebMessageReceivedEventArgs, public FakeRefCount {
public:
    FakeMessageArgs(std::wstring source, std::wstring text, bool is_string)
        : source_(std::move(source)), text_(std::move(text)), is_string_(is_string) {}
    VELMO_FAKE_UNKNOWN(ICoreWebView2WebMessageReceivedEventArgs,
                       __uuidof(ICoreWebView2WebMessageReceivedEventArgs))
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        *value = task_string(source_);
        return S_OK;
    }
    // Returns the text exactly as scripted, with no JSON quoting added, so a "J" event must carry
    // finished JSON in its line.
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        *value = task_string(text_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        *value = nullptr;
        // A message that is not a string is refused with this code, as in WebView2 itself. The
        // output is already null by then, so the caller has nothing to free.
        if (!is_string_) return E_INVALIDARG;
        *value = task_string(text_);
        return S_OK;
    }

private:
    std::wstring source_, text_;
    // True for "S" events, false for "J" events.
    bool is_string_;
};

// Carries the address of a scripted navigation to the handler and turns the handler's answer into
// a record line.
class FakeNavigationArgs : public ICoreWebView2NavigationStartingEventArgs, public FakeRefCount {
public:
    explicit FakeNavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
    VELMO_FAKE_UNKNOWN(ICoreWebView2NavigationStartingEventArgs,
                       __uuidof(ICoreWebView2NavigationStartingEventArgs))
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = task_string(uri_);
        return S_OK;
    }
    // The answer is recorded and has no other effect: the view's source stays as it was. For the
    // event "N about:blank", a true value gives "navigation about:blank cancelled". A handler that
    // never calls this leaves no line at all.
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        record(std::string("navigation ") + utf8(uri_) + (cancel ? " cancelled" : " allowed"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) override { return E_NOTIMPL; }

private:
    std::wstring uri_;
};

// The counterpart of FakeNavigationArgs for window requests, with the decision arriving through
// put_Handled.
class FakeNewWindowArgs : public ICoreWebView2NewWindowRequestedEventArgs, public FakeRefCount {
public:
    explicit FakeNewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
    VELMO_FAKE_UNKNOWN(ICoreWebView2NewWindowRequestedEventArgs,
                       __uuidof(ICoreWebView2NewWindowRequestedEventArgs))
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = task_string(uri_);
        return S_OK;
    }
    // Handled counts as refused because put_NewWindow is not implemented here: a host that marks
    // the request handled cannot have supplied a window for it, so nothing would open.
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        record(std::string("new window ") + utf8(uri_) + (handled ? " refused" : " allowed"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

private:
    std::wstring uri_;
};

// Keeps one handler for each of the three supported events, so a second registration replaces the
// first. Navigate queues the scripted events and raise() later passes each to the handler held at
// that moment.
class FakeWebView : public ICoreWebView2_3, public FakeRefCount {
public:
    // Written out by hand because this object answers to several interface ids and can deny some
    // of them. The interfaces derive from one another in a single chain, so one pointer serves for
    // all of them.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        const bool third = riid == __uuidof(ICoreWebView2_2) || riid == __uuidof(ICoreWebView2_3);
        if (riid != __uuidof(IUnknown) && riid != __uuidof(ICoreWebView2) && !third) return E_NOINTERFACE;
        // Imitates a runtime too old for the later interfaces. Versions 2 and 3 are denied
        // together, while the base interface still works, so the host's fallback path can run.
        if (third && failing(L"no_webview3")) return E_NOINTERFACE;
        *object = static_cast<ICoreWebView2_3*>(this);
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    // Detach passes the new object's only reference to the caller, so the view keeps no hold on
    // the settings.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        *settings = make_fake<FakeSettings>().Detach();
        return S_OK;
    }
    // Gives the address of the last navigation that succeeded, or "about:blank" before the first.
    // Scripted "N" events do not change it.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        *uri = task_string(source_);
        return S_OK;
    }
    // The attempt is recorded even when it is scripted to fail. A failure leaves the source
    // unchanged and queues no events.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        record("navigate " + utf8(uri));
        if (failing(L"navigate")) return E_FAIL;
        source_ = uri;
        // Events are only queued here, so Navigate returns before any handler is called. Each
        // successful navigation queues the whole script again.
        schedule_events();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        // This failure comes before the record line and before the handler is stored, so a failed
        // registration leaves no trace and there is nothing to remove.
        if (failing(L"bridge")) return E_FAIL;
        // Assigning to the ComPtr takes a reference, so the handler lives on after the caller
        // drops its own.
        messages_ = handler;
        // Each event has its own fixed token, so the line written on removal shows whether the
        // host gave back the right one.
        token->value = 41;
        record("add WebMessageReceived 41");
        return S_OK;
    }
    // The token is recorded but not compared: whatever handler is held gets released, even for a
    // wrong token. Messages still in the queue are then dropped when their turn comes.
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
        record("remove WebMessageReceived " + std::to_string(token.value));
        messages_.Reset();
        return S_OK;
    }
    // Adding this handler writes no record line and has no scripted failure; only its removal
    // shows in the record. The same holds for add_NewWindowRequested.
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        navigation_ = handler;
        token->value = 42;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
        record("remove NavigationStarting " + std::to_string(token.value));
        navigation_.Reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
        new_window_ = handler;
        token->value = 43;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
        record("remove NewWindowRequested " + std::to_string(token.value));
        new_window_.Reset();
        return S_OK;
    }
    // Posting ends with the record line. No page is there to answer, so replies must come from the
    // event script.
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        record("post " + utf8(json));
        return S_OK;
    }
    // The access kind is written as the number of its enum value. The line appears for a failed
    // mapping too, so a test can still see which folder was asked for.
    HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(
        LPCWSTR host, LPCWSTR folder, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND kind) override {
        record("map " + utf8(host) + " " + utf8(folder) + " " + std::to_string(kind));
        return failing(L"mapping") ? E_ACCESSDENIED : S_OK;
    }
    // ICoreWebView2_3 is abstract, so every method must be defined before the class can be
    // created. The ones from here to the private part do nothing and write no record line.
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                                 EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*,
                                                EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*,
                                                 EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                          EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                           EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                      EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                                EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                             ICoreWebView2CapturePreviewCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
    // Only the JSON form of posting is supported; this one refuses and records nothing.
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
        LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE
    GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*,
                                                       EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
        ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                       EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    RemoveWebResourceRequestedFilter(const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                       EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(
        ICoreWebView2WebResourceResponseReceivedEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler*,
                                                   EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override { return E_NOTIMPL; }

private:
    // Events run later, each through the handler registered at that time (none: dropped).
    void schedule_events() {
        // The script is read at each navigation, not once at load.
        const std::wstring script = environment(L"VELMO_FAKE_WEBVIEW2_EVENTS");
        // Each queued event holds a reference to the view, so the view stays alive until its last
        // event has run, even if the host has released everything by then.
        ComPtr<FakeWebView> self(this);
        for (std::size_t at = 0; at < script.size();) {
            // The last line needs no newline. For "N a\nW b", 7 characters long, the first line
            // ends at 3 and the next begins at 4; no further newline is found, so the end becomes
            // 7, the position moves to 8 and the loop stops.
            std::size_t end = script.find(L'\n', at);
            if (end == std::wstring::npos) end = script.size();
            const std::wstring line = script.substr(at, end - at);
            at = end + 1;
            // Skips blank lines and lone letters. It also protects the substr below, which throws
            // when the start lies beyond the end of a one-character line.
            if (line.size() < 2) continue;
            const wchar_t kind = line[0];
            // The second character is taken to be the separator and is dropped without being
            // looked at.
            std::wstring rest = line.substr(2);
            // One queue item per event puts each on its own timer tick, so the host's message loop
            // runs in between and may remove a handler before the next event. The captures are
            // copies because the locals are gone by then.
            later([self, kind, rest] { self->raise(kind, rest); });
        }
    }
    // An unknown letter, or an event whose handler is not registered, matches no branch and is
    // dropped silently.
    void raise(wchar_t kind, const std::wstring& rest) {
        if (kind == L'N' && navigation_) {
            // The arguments object is a temporary that is released once Invoke returns, so a
            // handler that wants it for longer must take its own reference.
            navigation_->Invoke(this, make_fake<FakeNavigationArgs>(rest).Get());
        } else if (kind == L'W' && new_window_) {
            new_window_->Invoke(this, make_fake<FakeNewWindowArgs>(rest).Get());
        } else if ((kind == L'S' || kind == L'J') && messages_) {
            // Only the first space splits, so the text may hold more of them: "page a b" gives the
            // source "page" and the text "a b". Without a space the whole rest is the source and
            // the text is empty.
            const std::size_t space = rest.find(L' ');
            std::wstring source = rest.substr(0, space);
            if (source == L"page") source = kPageUrl;
            const std::wstring text = space == std::wstring::npos ? std::wstring() : rest.substr(space + 1);
            messages_->Invoke(this, make_fake<FakeMessageArgs>(source, text, kind == L'S').Get());
        }
    }

    std::wstring source_ = L"about:blank";
    // These three own a reference to their handler until the matching remove call, a replacement,
    // or the end of the view.
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> messages_;
    ComPtr<ICoreWebView2NavigationStartingEventHandler> navigation_;
    ComPtr<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
};

// Stands between the environment and the view: it owns a small real child window, which follows
// the bounds it is given, and the single FakeWebView it hands out.
class FakeController : public ICoreWebView2Controller2, public FakeRefCount {
public:
    explicit FakeController(HWND parent) {
        // The real control is a child window of the parent, created above the earlier ones.
        window_ = CreateWindowExW(0, L"STATIC", L"fake WebView2", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, parent,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
        // Moves the window in front of its siblings and changes nothing else: the flags keep its
        // position and size and leave the active window alone.
        SetWindowPos(window_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        const bool second = riid == __uuidof(ICoreWebView2Controller2);
        if (riid != __uuidof(IUnknown) && riid != __uuidof(ICoreWebView2Controller) && !second)
            return E_NOINTERFACE;
        // Denies only the newer interface, the one that carries the background colour. The base
        // controller still works, and the host then has no way to produce a "background" line.
        if (second && failing(L"no_controller2")) return E_NOINTERFACE;
        *object = static_cast<ICoreWebView2Controller2*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    // Only recorded; the child window itself is neither shown nor hidden.
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        record(std::string("visible ") + (visible ? "true" : "false"));
        return S_OK;
    }
    // The record holds the four edges, while MoveWindow wants a width and a height. Edges 10 20
    // 110 70 are recorded as they stand and place the window at 10, 20 with a size of 100 by 50.
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        record("bounds " + std::to_string(bounds.left) + " " + std::to_string(bounds.top) + " " +
               std::to_string(bounds.right) + " " + std::to_string(bounds.bottom));
        // The window is null after Close or when its creation failed; the bounds are still
        // recorded then.
        if (window_ != nullptr)
            MoveWindow(window_, bounds.left, bounds.top, bounds.right - bounds.left,
                       bounds.bottom - bounds.top, FALSE);
        return S_OK;
    }
    // The order is alpha, red, green, blue, each as a decimal number: opaque red reads "background
    // 255 255 0 0".
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR value) override {
        record("background " + std::to_string(value.A) + " " + std::to_string(value.R) + " " +
               std::to_string(value.G) + " " + std::to_string(value.B));
        return S_OK;
    }
    // May be called more than once: each call is recorded, but the window is destroyed only the
    // first time. The view is left alone, so events still queued go on reaching registered
    // handlers.
    HRESULT STDMETHODCALLTYPE Close() override {
        record("close");
        if (window_ != nullptr) DestroyWindow(window_);
        window_ = nullptr;
        return S_OK;
    }
    // The failure branch sets the output to null. Otherwise the caller gets its own reference, and
    // the controller keeps another.
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
        if (failing(L"webview")) {
            *webview = nullptr;
            return E_FAIL;
        }
        // Created on first use and then kept, so repeated calls return the same view with its
        // handlers and source intact.
        if (!webview_) webview_ = make_fake<FakeWebView>();
        *webview = ComPtr<ICoreWebView2>(webview_).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                    EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*,
                                           EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*,
                                            EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*,
                                                        EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR*) override { return E_NOTIMPL; }

private:
    // Close destroys it, or Windows does so along with the parent; releasing the controller does
    // not.
    HWND window_ = nullptr;
    ComPtr<FakeWebView> webview_;
};

// Received by the host's environment handler, and used by it to ask for a controller, which
// arrives in a later callback.
class FakeEnvironment : public ICoreWebView2Environment, public FakeRefCount {
public:
    VELMO_FAKE_UNKNOWN(ICoreWebView2Environment, __uuidof(ICoreWebView2Environment))
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        record("create controller");
        // Fails at once, and the handler is never called. The "controller" step differs: this
        // method succeeds and the handler gets the error later.
        if (failing(L"controller_start")) return E_FAIL;
        // The lambda copies this reference, so the handler outlives the caller's own. The parent
        // is only a window handle, and must still exist when the item runs for the child window to
        // be created.
        ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(handler);
        later([keep, parent] {
            // Written before the handler runs, so whatever the handler does next appears below
            // this line in the record.
            record("controller completed");
            if (failing(L"controller")) {
                keep->Invoke(E_ABORT, nullptr);
                return;
            }
            // The controller is released when Invoke returns, so the handler must take a reference
            // to keep it.
            keep->Invoke(S_OK, make_fake<FakeController>(parent).Get());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR,
                                                        ICoreWebView2WebResourceResponse**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(
        ICoreWebView2NewBrowserVersionAvailableEventHandler*, EventRegistrationToken*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
        return E_NOTIMPL;
    }
};

}  // namespace

extern "C" {

// Exported with C linkage, so the name can be looked up undecorated. There are three outcomes: an
// error with a null version, success with a null version, and success with a version. A caller
// therefore has to check both the result and the pointer.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR folder, LPWSTR* version) {
    // A null folder asks for the installed runtime; otherwise only the fact that a folder was
    // given is recorded, not its path.
    record(std::string("version query ") + (folder == nullptr ? "installed" : "folder"));
    *version = nullptr;
    const std::wstring runtime = environment(L"VELMO_FAKE_WEBVIEW2_RUNTIME");
    // This is the HRESULT form of the Windows "file not found" error. The cast is needed because
    // the constant does not fit a signed 32-bit value.
    if (runtime == L"missing") return static_cast<HRESULT>(0x80070002);
    if (runtime != L"versionless") *version = task_string(L"120.0.0.0");
    return S_OK;
}

// The call is recorded first, then the apartment is checked, then the scripted failure. A host on
// the wrong kind of thread thus gets the apartment error even when "environment_start" is set.
__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // A null folder is recorded as empty text after "create environment ".
    record("create environment " + utf8(user_data != nullptr ? user_data : L""));
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    // The query fails when COM has not been initialised on this thread.
    if (FAILED(CoGetApartmentType(&type, &qualifier))) return CO_E_NOTINITIALIZED;
    // Both kinds of single-threaded apartment are accepted, the main one and any other. Other
    // apartments are refused, as completion relies on the calling thread's message loop.
    if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
    if (failing(L"environment_start")) return E_FAIL;
    // Keeps the handler alive until the timer tick that calls it.
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> keep(handler);
    later([keep] {
        record("environment completed");
        // The late form of failure: the caller has already seen S_OK, and the handler gets E_ABORT
        // with a null environment.
        if (failing(L"environment")) {
            keep->Invoke(E_ABORT, nullptr);
            return;
        }
        keep->Invoke(S_OK, make_fake<FakeEnvironment>().Get());
    });
    return S_OK;
}

// Goes through the full function, so it makes the same checks and writes the same line, with an
// empty folder.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, handler);
}

// Not supported and not recorded. The result is still set to 0, so a caller that ignores the error
// reads a defined value.
__declspec(dllexport) HRESULT STDAPICALLTYPE CompareBrowserVersions(PCWSTR, PCWSTR, int* result) {
    *result = 0;
    return E_NOTIMPL;
}

// Refuses whatever the runtime variable says; only the version query without options follows it.
// The output is null, so there is nothing to free.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionStringWithOptions(PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                            LPWSTR* version) {
    *version = nullptr;
    return E_NOTIMPL;
}

}  // extern "C"
