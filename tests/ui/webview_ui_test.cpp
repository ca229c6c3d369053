// WebViewUi in this process on the stand-in WebView2Loader.dll beside this program: the page
// checks, the runtime probe, completions that arrive after the UI is gone, and a status text
// that cannot be posted.
#include "ui/webview_ui.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/error_text.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/scoped_environment.h"
#include "tests/fakes/test_window.h"

namespace velmo::windows {
namespace {

namespace fs = std::filesystem;

// Runs the thread's message loop until done or the bound.
bool pump_until(const std::function<bool()>& done, int bound_ms = 30000) {
    // Each poll empties this thread's queue before it asks done, so a completion that arrives as a
    // window message has already run when the condition is read. Waiting without dispatching would
    // leave it queued until the bound ran out.
    return test::eventually(
        [&] {
            MSG message{};
            // PeekMessageW returns at once when the queue is empty, where GetMessageW would block
            // and the bound would never be looked at. The null window takes messages for every
            // window of this thread.
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            return done();
        },
        bound_ms);
}

class WebViewUiTest : public testing::Test {
protected:
    void SetUp() override {
        // gtest builds a new fixture object for each test, so the counter has to be static to keep
        // counting. In process 4120 the folders are velmo-webview-4120-1, then
        // velmo-webview-4120-2.
        static int counter = 0;
        scratch = fs::temp_directory_path() / ("velmo-webview-" + std::to_string(GetCurrentProcessId()) +
                                               "-" + std::to_string(++counter));
        fs::create_directories(scratch / "ui");
        page = scratch / "ui" / "velmo.html";
        write(page, "\xEF\xBB\xBF<!doctype html><title>Velmo</title>");
        record = scratch / "record.txt";
        log_path = scratch / "log.jsonl";
        log.emplace(log_path);
        SetEnvironmentVariableW(L"VELMO_FAKE_WEBVIEW2_RECORD", record.wstring().c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"VELMO_FAKE_WEBVIEW2_RECORD", nullptr);
        // The log goes before the folder does, since Windows normally refuses to delete a file
        // that is still open. The error_code overload of remove_all then keeps a failed cleanup
        // from throwing.
        log.reset();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
    static void write(const fs::path& path, const std::string& bytes) {
        // Binary mode keeps the byte order mark and any broken UTF-8 exactly as given. Opening
        // also truncates, so a second write replaces the page instead of adding to it.
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    // The record is read afresh on each call, and a file that does not exist yet gives an empty
    // list, so a wait may start before anything has been recorded.
    std::vector<std::string> calls() const {
        std::ifstream in(record, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool called(const std::string& line) const {
        const auto all = calls();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The error callback writes to the fixture's boxes without a lock: the tests read them on the
    // same thread that pumps the completions.
    std::shared_ptr<WebViewUi> make() {
        return std::make_shared<WebViewUi>(*log, nullptr,
                                           [this](HWND, const std::string& text) { boxes.push_back(text); });
    }

    fs::path scratch, page, record, log_path;
    // Optional, so that it can be opened once SetUp knows the path and closed in TearDown before
    // the folder is removed.
    std::optional<StructuredLog> log;
    std::vector<std::string> boxes;
    test::TestWindow window{100, 100};
};

TEST_F(WebViewUiTest, ThePageAndTheRuntimeAreCheckedFirst) {
    std::string error;
    EXPECT_TRUE(load_ui_page(page.wstring(), error)) << error;
    // Only the three bytes of the mark remain. They are not content, so the page counts as empty.
    write(page, "\xEF\xBB\xBF");
    EXPECT_FALSE(load_ui_page(page.wstring(), error));
    EXPECT_EQ(error, "WebView2 UI asset is empty or not valid UTF-8: " + utf8_from_wide(page.wstring()));
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text is cut off in the
    // middle of a character.
    write(page, "caf\xC3");
    EXPECT_FALSE(load_ui_page(page.wstring(), error));
    const fs::path missing = scratch / "ui" / "gone.html";
    EXPECT_FALSE(load_ui_page(missing.wstring(), error));
    EXPECT_EQ(error, "WebView2 UI asset was not found: " + utf8_from_wide(missing.wstring()));
    // A valid page again, so that the refusals below can come only from the parent window and the
    // runtime.
    write(page, "<p>ok</p>");

    auto ui = make();
    EXPECT_FALSE(ui->create(nullptr, page.wstring(), nullptr, error));
    EXPECT_EQ(error, "WebView2 requires a parent window.");
    // 0x80070002 is the HRESULT for a file not found. The second row expects a refusal that
    // carries a success code: the probe must not go by the HRESULT alone.
    const struct {
        const wchar_t* runtime;
        const char* hresult;
    } runtimes[] = {{L"missing", "0x80070002"}, {L"versionless", "0x00000000"}};
    for (const auto& r : runtimes) {
        test::ScopedEnvironment runtime{{L"VELMO_FAKE_WEBVIEW2_RUNTIME", r.runtime}};
        EXPECT_FALSE(ui->create(window.parent(), page.wstring(), nullptr, error));
        EXPECT_EQ(error, std::string(
                             "Microsoft Edge WebView2 Runtime is unavailable. Install the Evergreen WebView2 "
                             "Runtime and relaunch Velmo (HRESULT ") +
                             r.hresult + ").");
    }
    EXPECT_TRUE(test::log_lines(log_path, "webview2_runtime_probe").empty());
}

TEST_F(WebViewUiTest, ACompletionAfterTheUiIsGoneDoesNothing) {
    std::string error;
    auto ui = make();
    ASSERT_TRUE(ui->create(window.parent(), page.wstring(), nullptr, error)) << error;
    EXPECT_EQ(test::log_lines(log_path, "webview2_runtime_probe").size(), 1u);
    // Nothing has been pumped since create, so the completion is still to come when the test gives
    // up its only reference.
    ui.reset();
    // This wait gives the next two checks their meaning: without proof that the completion
    // arrived, they would also pass because nothing had happened yet.
    EXPECT_TRUE(pump_until([&] { return called("environment completed"); }));
    EXPECT_FALSE(called("create controller"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WebViewUiTest, EveryAsynchronousFailureIsShownAndTheProgramGoesOn) {
    // Each row names the step that fails and the whole text expected. no_webview3 and mapping
    // share their wording and differ only in the code, 0x80004002 (no such interface) against
    // 0x80070005 (access denied).
    const struct {
        const wchar_t* step;
        const char* text;
    } cases[] = {
        {L"environment", "WebView2 environment creation failed (0x80004004)."},
        {L"controller_start", "WebView2 controller creation could not start (0x80004005)."},
        {L"webview", "WebView2 did not expose its CoreWebView2 instance."},
        {L"bridge", "Could not register the WebView2 message bridge (0x80004005)."},
        {L"no_webview3", "Could not map the bundled Velmo UI assets (0x80004002)."},
        {L"mapping", "Could not map the bundled Velmo UI assets (0x80070005)."},
        {L"navigate", "Could not load the bundled Velmo UI (0x80004005)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::ScopedEnvironment failing{{L"VELMO_FAKE_WEBVIEW2_FAIL", c.step}};
        // The boxes outlive a row. Without this the wait below would end at once on the previous
        // row's text.
        boxes.clear();
        std::string error;
        auto ui = make();
        // create still returns true: these failures come later, through the callback, and not
        // through error.
        ASSERT_TRUE(ui->create(window.parent(), page.wstring(), nullptr, error)) << error;
        ASSERT_TRUE(pump_until([&] { return !boxes.empty(); }));
        EXPECT_EQ(boxes, std::vector<std::string>{c.text});
    }
    EXPECT_EQ(test::log_lines(log_path, "webview2_initialization_failed").size(), std::size(cases));
}

TEST_F(WebViewUiTest, AStatusThatCannotBePostedIsLoggedAndTheRestGoesOn) {
    test::ScopedEnvironment events{{L"VELMO_FAKE_WEBVIEW2_EVENTS", L"S page ready\nJ page {\"a\":1}"}};
    std::string error;
    auto ui = make();
    ASSERT_TRUE(ui->create(window.parent(), page.wstring(), nullptr, error)) << error;
    // Waiting for the rejected page message shows that the bridge is up before any status is sent.
    ASSERT_TRUE(pump_until([&] { return !test::log_lines(log_path, "webview2_message_rejected").empty(); }));
    ui::UiStatus status;
    // 0xC3 needs a continuation byte and gets a space, so this detail is not valid UTF-8 and the
    // status cannot be posted.
    status.connection_detail = "bad \xC3 text";
    ui->update_status(status);
    status.connection_detail = "fine";
    ui->update_status(status);
    ui->show_host_error("Receiver failed");
    EXPECT_EQ(test::log_lines(log_path, "webview2_post_message_failed").size(), 1u);
    const auto rejected = test::read_records(log_path);
    const auto not_string = std::find_if(rejected.begin(), rejected.end(), [](const test::Record& r) {
        return r.event == "webview2_message_rejected";
    });
    ASSERT_NE(not_string, rejected.end());
    EXPECT_EQ(not_string->field("reason"), "message was not a string");
    const auto all = calls();
    // Two statuses were sent and one is recorded, the "fine" one. Only the start of the line is
    // compared, so other fields of the status may change freely.
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(),
                      [](const std::string& c) { return c.rfind("post {\"type\":\"status\"", 0) == 0; }),
        1);
    EXPECT_TRUE(called("post {\"type\":\"hostError\",\"detail\":\"Receiver failed\"}"));
}

// Only our page is ever shown: a navigation elsewhere (a look-alike host included) is cancelled
// and logged; one within our origin goes ahead.
TEST_F(WebViewUiTest, NavigationsAwayFromThePageAreCancelled) {
    // The third host begins with the whole of velmo.example, so a check that compared only the
    // start of the address without its closing slash would let it through.
    test::ScopedEnvironment events{{L"VELMO_FAKE_WEBVIEW2_EVENTS",
                                    L"N https://velmo.example/velmo.html#x\nN https://example.com/\n"
                                    L"N https://velmo.example.evil.com/velmo.html"}};
    std::string error;
    auto ui = make();
    ASSERT_TRUE(ui->create(window.parent(), page.wstring(), nullptr, error)) << error;
    // In order: once the last is cancelled, the first has been answered.
    ASSERT_TRUE(pump_until([&] { return called("navigation https://velmo.example.evil.com/velmo.html cancelled"); }));
    EXPECT_TRUE(called("navigation https://example.com/ cancelled"));
    EXPECT_FALSE(called("navigation https://velmo.example/velmo.html#x cancelled"));
    const auto blocked = test::read_records(log_path);
    EXPECT_EQ(std::count_if(blocked.begin(), blocked.end(),
                            [](const test::Record& r) { return r.event == "webview2_navigation_blocked"; }),
              2);
}

TEST_F(WebViewUiTest, OffTheUiThreadsApartmentCreationCannotStart) {
    std::string error;
    // Starts as true, so the check below passes only if create really ran and returned false.
    bool created = true;
    auto ui = make();
    std::thread([&] {
        // This thread joins the multithreaded apartment, while main put the test thread in a
        // single-threaded one. The expected 0x80010106 is RPC_E_CHANGED_MODE, COM's code for a
        // thread already set to the other model.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        created = ui->create(window.parent(), page.wstring(), nullptr, error);
        CoUninitialize();
    }).join();
    EXPECT_FALSE(created);
    EXPECT_EQ(error, "Could not start WebView2 environment creation (0x80010106).");
}

}  // namespace
}  // namespace velmo::windows

// The UI thread's apartment, as the receiver's entry point makes it.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The result is kept so that COM is left only after the last fixture and its window are gone.
    const int result = RUN_ALL_TESTS();
    CoUninitialize();
    return result;
}
