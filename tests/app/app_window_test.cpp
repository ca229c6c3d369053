// The real program under Wine (the build that records message boxes instead of showing them):
// modes, boxes and exit codes, and the main window with its preview surface.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/crash_dumps.h"
#include "app/preview_layout.h"
#include "app/receiver_options.h"
#include "diagnostics/error_text.h"
#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"
#include "install/install_rules.h"
#include "session/tcp_socket.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_tools.h"
#include "tests/fakes/fake_usbmuxd.h"
#include "tests/fakes/launched_program.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/scoped_environment.h"
#include "tools/phone_sim/phone_simulator.h"
#include "ui/ui_protocol.h"

namespace velmo::windows {
namespace {

// A null module gives the test executable's own path. The first parent_path drops the file name
// and the next two climb two folders, so a test in build/tests/app finds build/app-test. Moving
// the test executable to another depth breaks this lookup.
std::filesystem::path program() {
    wchar_t buffer[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
    return std::filesystem::path(buffer).parent_path().parent_path().parent_path() / "app-test" /
           "velmo_preview_test_build.exe";
}

// Adds to the shared launch record the file in which this one run's message boxes are captured.
struct Launched : test::Launched {
    std::filesystem::path boxes;
};
using test::registered_source;

// The fake video device and swap chain unless told otherwise: Wine has neither.
Launched launch(const std::wstring& arguments, bool fake_video = true,
                const std::filesystem::path& executable = program()) {
    // Process id and counter together give each launch a capture file of its own, so a test that
    // starts several programs can read their boxes separately. A file left by an older process
    // with the same id is removed before the start.
    static int counter = 0;
    Launched launched;
    launched.boxes =
        std::filesystem::temp_directory_path() /
        ("velmo-boxes-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter) + ".txt");
    std::filesystem::remove(launched.boxes);
    // The child takes its environment when it is created, so the variables are set just before the
    // start and cleared right after it. They belong to the whole test process: launches from two
    // threads at once could pick up each other's values.
    SetEnvironmentVariableW(L"VELMO_MESSAGE_BOX_CAPTURE", launched.boxes.wstring().c_str());
    SetEnvironmentVariableW(L"VELMO_TEST_FAKE_VIDEO", fake_video ? L"1" : nullptr);
    // The path is quoted because it may contain spaces. The cast assigns the base part alone and
    // leaves boxes as set above.
    static_cast<test::Launched&>(launched) = test::start_program(L"\"" + executable.wstring() + L"\" " + arguments);
    SetEnvironmentVariableW(L"VELMO_MESSAGE_BOX_CAPTURE", nullptr);
    SetEnvironmentVariableW(L"VELMO_TEST_FAKE_VIDEO", nullptr);
    return launched;
}

using test::wait_exit;

std::string boxes_of(const Launched& launched) {
    // Tests that compare the whole text call wait_exit first, since a running program may still
    // add a box.
    return test::file_text(launched.boxes);
}

std::string box(const char* caption, const char* icon, const std::string& text) {
    // This has to match the recording build's format byte for byte: caption a, icon b and text c
    // give "a|b|c", a newline and the end mark. Comparing a whole capture with one such string
    // also fails when a second box was recorded.
    return std::string(caption) + "|" + icon + "|" + text + "\n<end of box>\n";
}

// A loopback port nothing listens on (free a moment ago).
std::uint16_t free_loopback_port() {
    std::string error;
    return session::TcpSocket::listen_loopback(0, error).local_port();
}

// What the program appended to its log since the offset.
std::vector<test::Record> log_records_since(std::uintmax_t offset, const std::string& event) {
    const auto path = default_log_path();
    std::vector<test::Record> out;
    if (!path) return out;
    std::ifstream in(*path, std::ios::binary);
    // The offset is a byte count from log_size, so the file is opened in binary mode, where
    // positions are bytes. Taking the offset before a launch leaves out the records of earlier
    // runs.
    in.seekg(static_cast<std::streamoff>(offset));
    const auto tail = std::filesystem::temp_directory_path() /
                      ("velmo-app-log-tail-" + std::to_string(GetCurrentProcessId()) + ".jsonl");
    {
        // read_records takes a path, so the tail goes through a temporary file. The inner block
        // closes the stream, which flushes it before the file is read back. If nothing was
        // appended, the copy stays empty.
        std::ofstream copy(tail, std::ios::binary);
        copy << in.rdbuf();
    }
    for (auto& r : test::read_records(tail))
        if (r.event == event) out.push_back(r);
    std::filesystem::remove(tail);
    return out;
}

std::uintmax_t log_size() {
    const auto path = default_log_path();
    std::error_code ignored;
    const auto size = path ? std::filesystem::file_size(*path, ignored) : 0;
    // file_size reports a failure as the largest value, for instance when no log exists yet.
    // Mapping that to 0 makes the next log_records_since read the new log from its beginning.
    return size == static_cast<std::uintmax_t>(-1) ? 0 : size;
}

// The second case puts -h before an unknown option and still expects the help box with exit code
// 0, so the unknown option must not turn the run into an error. The last case has its unknown word
// first and expects code 2.
TEST(VelmoPreview, HelpAndOptionErrorsShowTheirBoxAndExitCode) {
    const struct {
        std::wstring arguments;
        DWORD exit_code;
        std::string boxes;
    } cases[] = {
        {L"--help", 0, box("Velmo", "information", app::kHelpText)},
        {L"--no-iproxy -h --bogus", 0, box("Velmo", "information", app::kHelpText)},
        {L"--local-port 0", 2, box("Velmo arguments", "error", "Invalid --local-port.")},
        {L"--udid", 2, box("Velmo arguments", "error", "Missing value after --udid")},
        {L"stray --no-iproxy", 2, box("Velmo arguments", "error", "Unknown option: stray")},
    };
    for (const auto& c : cases) {
        const Launched launched = launch(c.arguments);
        EXPECT_EQ(wait_exit(launched), c.exit_code);
        EXPECT_EQ(boxes_of(launched), c.boxes);
    }
}

TEST(VelmoPreview, OneShotModesComeFirstAndRegisterAndRemoveTheSource) {
    // Wine runs every process elevated: the modes do their real work in this prefix.
    Launched launched = launch(L"--register-virtual-camera-source --bogus");
    EXPECT_EQ(wait_exit(launched), 0u);
    EXPECT_EQ(boxes_of(launched), "") << "no box on success";
    const std::wstring registered = registered_source();
    EXPECT_NE(registered.find(L"\\Velmo\\VirtualCamera\\versions\\"), std::wstring::npos)
        << utf8_from_wide(registered);
    EXPECT_TRUE(std::filesystem::exists(registered));

    launched = launch(L"--help --register-virtual-camera-source --unregister-virtual-camera-source");
    EXPECT_EQ(wait_exit(launched), 0u) << "the removal comes first";
    EXPECT_EQ(boxes_of(launched),
              box("Velmo virtual-camera removal", "information",
                  "Velmo virtual camera and COM source registration removed. Any locked source versions were "
                  "scheduled for deletion at reboot."));
    EXPECT_EQ(registered_source(), L"");
    // (The copy stays here: Wine reads every owner as the user's, and the removal deletes nothing
    // in a tree it cannot trust. source_installation_tests shows the deletion with owners it sets.)

    // Nothing registered any more: no "removed", and quiet means no box (an uninstaller's /S).
    launched = launch(L"--unregister-virtual-camera-source");
    EXPECT_EQ(wait_exit(launched), static_cast<DWORD>(install::kExitNothingRegistered));
    EXPECT_EQ(boxes_of(launched), box("Velmo virtual-camera removal", "information", install::kNothingRegisteredText));
    launched = launch(L"--unregister-virtual-camera-source --quiet");
    EXPECT_EQ(wait_exit(launched), static_cast<DWORD>(install::kExitNothingRegistered));
    EXPECT_EQ(boxes_of(launched), "");
}

// A registration that fails (the program copied away from its DLL) shows its box, and with
// --quiet none: the exit code alone tells an installer or a script what happened.
TEST(VelmoPreview, AFailedRegistrationEndsWithItsCodeAndQuietShowsNoBox) {
    const auto lonely = std::filesystem::temp_directory_path() /
                        ("velmo-lonely-program-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(lonely);
    std::filesystem::create_directories(lonely);
    const auto copy = lonely / program().filename();
    std::filesystem::copy_file(program(), copy);
    std::filesystem::copy_file(program().parent_path() / "WebView2Loader.dll", lonely / "WebView2Loader.dll");
    const struct {
        const wchar_t* arguments;
        bool box;
    } cases[] = {{L"--register-virtual-camera-source", true}, {L"--register-virtual-camera-source --quiet", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8_from_wide(c.arguments));
        const Launched launched = launch(c.arguments, true, copy);
        EXPECT_EQ(wait_exit(launched), static_cast<DWORD>(install::kExitRegistrationFailed));
        if (c.box)
            EXPECT_EQ(boxes_of(launched).rfind("Velmo virtual-camera registration|error|", 0), 0u) << boxes_of(launched);
        else
            EXPECT_EQ(boxes_of(launched), "");
    }
    std::error_code ignored;
    std::filesystem::remove_all(lonely, ignored);
}

TEST(VelmoPreview, MissingPreviewWindowFailsTheRendererStep) {
    // Set for this one launch and cleared before the first check, so a failing expectation cannot
    // leave it behind for later tests.
    SetEnvironmentVariableW(L"VELMO_TEST_NO_PREVIEW_WINDOW", L"1");
    const Launched launched = launch(L"--no-iproxy");
    SetEnvironmentVariableW(L"VELMO_TEST_NO_PREVIEW_WINDOW", nullptr);
    EXPECT_EQ(wait_exit(launched), static_cast<DWORD>(app::kExitRenderer));
    // rfind with position 0 finds the text at the very start or not at all, which makes this a
    // prefix test. The Win32 code that follows it is left open.
    EXPECT_EQ(boxes_of(launched).rfind("Velmo D3D11|error|Preview window creation failed. Win32 ", 0), 0u)
        << boxes_of(launched);
}

// A start-up failure is in the log before its box: the stage, the exit code and the box's text.
TEST(VelmoPreview, WithoutAVideoDeviceTheRendererStepFails) {
    const std::uintmax_t log_offset = log_size();
    const Launched launched = launch(L"--no-iproxy", /*fake_video=*/false);
    EXPECT_EQ(wait_exit(launched), static_cast<DWORD>(app::kExitRenderer));
    EXPECT_EQ(boxes_of(launched),
              box("Velmo D3D11", "error", app::renderer_failure_text("query D3D11 video device failed (0x80004002)")));
    const auto failed = log_records_since(log_offset, "startup_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"exit_code", "7"},
                                    {"stage", "renderer"},
                                    {"text", "query D3D11 video device failed (0x80004002)"}}));
    // Before the run's log is open (a bad option) the record is written all the same.
    const std::uintmax_t before_options = log_size();
    EXPECT_EQ(wait_exit(launch(L"--local-port 0")), static_cast<DWORD>(app::kExitBadOptions));
    const auto options = log_records_since(before_options, "startup_failed");
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].field("stage"), "options");
    EXPECT_EQ(options[0].field("text"), "Invalid --local-port.");
}

// Carries the wanted process id into the EnumWindows callback and the match out of it; the
// callback captures nothing and gets this through its one LPARAM.
struct FindContext {
    DWORD pid;
    HWND found;
};

HWND find_main_window(DWORD pid, DWORD timeout_ms = 20000) {
    const DWORD start = GetTickCount();
    // The unsigned difference stays right when the tick count wraps. Each round searches afresh
    // every 50 ms until a visible window turns up, and null comes back once the time is used up.
    while (GetTickCount() - start < timeout_ms) {
        FindContext context{pid, nullptr};
        EnumWindows(
            [](HWND window, LPARAM lparam) -> BOOL {
                auto* c = reinterpret_cast<FindContext*>(lparam);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                wchar_t name[64] = {};
                GetClassNameW(window, name, 64);
                // The class name alone is not enough, since another receiver may be running, as in
                // the second-launch test. The process id ties the window to this launch.
                if (owner == c->pid && std::wstring(name) == L"VelmoReceiverWindow") {
                    c->found = window;
                    // FALSE ends the enumeration at the first match; EnumWindows then returns
                    // FALSE as well, so its result is not used as a sign of failure.
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&context));
        // A window that exists but is still hidden does not count, and the search goes on until
        // the program shows it.
        if (context.found != nullptr && IsWindowVisible(context.found)) return context.found;
        Sleep(50);
    }
    return nullptr;
}

// The main window's outer size, frame included.
SIZE outer_size(HWND window) {
    RECT outer{};
    GetWindowRect(window, &outer);
    return SIZE{outer.right - outer.left, outer.bottom - outer.top};
}

app::PixelRect child_rect_in_parent(HWND parent, HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    // A RECT is two points in a row, so a count of 2 converts both corners. With the parent's
    // client origin at screen (100, 100), a child at (450, 184) becomes (350, 84).
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
    return app::PixelRect{r.left, r.top, r.right, r.bottom};
}

// Where the UI puts the preview for the main window's client size, with the page's panel
// expanded or collapsed.
app::PixelRect expected_preview(HWND main, bool panel_expanded = true, unsigned dpi = 96) {
    // The expectation comes from the layout functions preview_rect and place_preview, fed with the
    // window's present client size. A mistake inside them would therefore go unnoticed here, which
    // is why some tests also check fixed figures such as left 350 and top 84.
    RECT client{};
    GetClientRect(main, &client);
    const ui::Rect r = ui::preview_rect(client.right, client.bottom, panel_expanded, dpi);
    const app::PreviewPlacement p = app::place_preview(app::PixelRect{r.left, r.top, r.right, r.bottom});
    return app::PixelRect{p.x, p.y, p.x + p.width, p.y + p.height};
}

// Waits for the program to lay the preview out after a resize.
bool wait_for_layout(HWND main, HWND preview, bool panel_expanded = true, unsigned dpi = 96) {
    // Up to 200 tries 50 ms apart give the other process about ten seconds. The expected rectangle
    // is computed again on each try, so a client size that is still changing does not spoil the
    // comparison.
    for (int i = 0; i < 200; ++i) {
        if (child_rect_in_parent(main, preview) == expected_preview(main, panel_expanded, dpi)) return true;
        Sleep(50);
    }
    return false;
}

// The stand-in WebView2 loader's record of the calls, one line each.
std::vector<std::string> webview_calls(const std::filesystem::path& record) {
    // The file is opened anew on each call, so polling sees the lines added since. A file that
    // does not exist yet gives an empty list.
    std::ifstream in(record, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::filesystem::path webview_record() {
    static int counter = 0;
    const auto path =
        std::filesystem::temp_directory_path() / ("velmo-webview2-" + std::to_string(GetCurrentProcessId()) +
                                                  "-" + std::to_string(++counter) + ".txt");
    std::filesystem::remove(path);
    return path;
}

TEST(VelmoPreview, MainWindowWithPreviewSurfaceFollowsResizesAndCloses) {
    const std::uintmax_t log_offset = log_size();
    const Launched launched = launch(L"--no-iproxy");
    HWND main = find_main_window(launched.pid);
    ASSERT_NE(main, nullptr) << "no visible VelmoReceiverWindow; boxes: " << boxes_of(launched);
    wchar_t title[128] = {};
    GetWindowTextW(main, title, 128);
    EXPECT_EQ(std::wstring(title), L"Velmo \u2014 iPhone Preview");
    EXPECT_EQ(outer_size(main).cx, 1280);
    EXPECT_EQ(outer_size(main).cy, 820);

    HWND preview = FindWindowExW(main, nullptr, L"VelmoPreviewSurface", nullptr);
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(IsWindowVisible(preview));
    EXPECT_TRUE(wait_for_layout(main, preview));
    EXPECT_EQ(expected_preview(main).left, 350) << "beside the page's expanded panel";
    EXPECT_EQ(expected_preview(main).top, 84);

    // These are outer sizes, while expected_preview reads the client area the window really ends
    // up with, so borders or a minimum size do not matter. At 200 x 150 the window is narrower
    // than the 350 pixels left of the preview, which exercises the layout's lower limit.
    for (const SIZE size : {SIZE{900, 600}, SIZE{200, 150}, SIZE{1400, 900}}) {
        SetWindowPos(main, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
        EXPECT_TRUE(wait_for_layout(main, preview)) << size.cx << "x" << size.cy;
    }

    // The message is posted, not sent, so the test does not block inside the other process's close
    // handling; wait_exit does the waiting.
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(launched), 0u);
    EXPECT_EQ(boxes_of(launched), "");
    // The renderer came up on the fakes and followed every layout, down to the smallest.
    const auto initialized = log_records_since(log_offset, "d3d11_initialized");
    // This has to be an ASSERT, because the next line indexes the first record.
    ASSERT_EQ(initialized.size(), 1u);
    EXPECT_EQ(initialized[0].field("feature_level"), "11.1");
    EXPECT_TRUE(log_records_since(log_offset, "preview_resize_failed").empty());
}

// One receiver at a time: a second launch brings the first to the front and exits 0; the
// one-shot modes still run beside it; a receiver that died leaves nothing in the way.
TEST(VelmoPreview, ASecondLaunchBringsTheFirstToTheFront) {
    const std::uintmax_t log_offset = log_size();
    const Launched first = launch(L"--no-iproxy");
    HWND main = find_main_window(first.pid);
    ASSERT_NE(main, nullptr) << "boxes: " << boxes_of(first);
    ShowWindow(main, SW_MINIMIZE);
    // A window of the same class from another process (anything can register it) is never the
    // one brought forward: only the window the first receiver named beside its guard.
    WNDCLASSEXW decoy_class{};
    decoy_class.cbSize = sizeof decoy_class;
    decoy_class.lpfnWndProc = DefWindowProcW;
    decoy_class.hInstance = GetModuleHandleW(nullptr);
    decoy_class.lpszClassName = L"VelmoReceiverWindow";
    RegisterClassExW(&decoy_class);
    HWND decoy = CreateWindowExW(0, L"VelmoReceiverWindow", L"decoy", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                                 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(decoy, nullptr);
    const Launched second = launch(L"--no-iproxy");
    EXPECT_EQ(wait_exit(second), 0u);
    DestroyWindow(decoy);
    EXPECT_EQ(boxes_of(second), "");
    EXPECT_FALSE(IsIconic(main)) << "restored";
    EXPECT_EQ(GetForegroundWindow(), main);
    const auto activated = log_records_since(log_offset, "second_instance_activated");
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(activated[0].field("running_pid"), std::to_string(first.pid));

    // A one-shot mode is no second receiver: it does its work and says so.
    const Launched removal = launch(L"--unregister-virtual-camera-source");
    const DWORD removed = wait_exit(removal);
    EXPECT_TRUE(removed == 0 || removed == static_cast<DWORD>(install::kExitNothingRegistered)) << removed;
    EXPECT_NE(boxes_of(removal).find("Velmo virtual-camera removal"), std::string::npos);
    EXPECT_EQ(log_records_since(log_offset, "second_instance_activated").size(), 1u);

    // Killed, as a crash would end it: the next launch is a receiver of its own.
    ASSERT_TRUE(TerminateProcess(first.process.get(), 9));
    EXPECT_EQ(wait_exit(first), 9u);
    const Launched after = launch(L"--no-iproxy");
    HWND next = find_main_window(after.pid);
    ASSERT_NE(next, nullptr) << "boxes: " << boxes_of(after);
    PostMessageW(next, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(after), 0u);
    EXPECT_EQ(log_records_since(log_offset, "second_instance_activated").size(), 1u);

    // The guard's name made first by someone else (here owned by Administrators): no receiver
    // is held back by it.
    const std::wstring sddl = L"O:BAD:(A;;GA;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const UniqueHandle squatter(
        CreateMutexW(&attributes, FALSE, (L"Local\\VelmoReceiver-" + current_user_sid()).c_str()));
    LocalFree(descriptor);
    ASSERT_TRUE(squatter);
    const Launched despite = launch(L"--no-iproxy");
    HWND own = find_main_window(despite.pid);
    ASSERT_NE(own, nullptr) << "boxes: " << boxes_of(despite);
    PostMessageW(own, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(despite), 0u);
}

// At 125 % (the DPI prefix's LogPixels 120; skipped at 96): the window opens at the scaled
// size and the preview (whose client size the swap chain takes) sits at the scaled bands; a
// A crash leaves its evidence: a minidump in the user's crashes folder, a record naming it, and
// the exit code of its own (no debugger dialog, no hang).
TEST(VelmoPreview, ACrashLeavesADumpAndARecord) {
    const std::uintmax_t log_offset = log_size();
    test::ScopedEnvironment crash{{L"VELMO_TEST_CRASH", L"1"}};
    const Launched launched = launch(L"--no-iproxy");
    EXPECT_EQ(wait_exit(launched), static_cast<DWORD>(app::kExitCrash));
    const auto written = log_records_since(log_offset, "crash_dump_written");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].field("exception_code"), "0xC0000005");
    EXPECT_EQ(written[0].field("result"), "written");
    const std::filesystem::path dump = written[0].field("dump");
    EXPECT_EQ(dump.parent_path().filename(), "crashes");
    EXPECT_EQ(test::file_text(dump).substr(0, 4), "MDMP");
}

// On a small screen (the prefixes of 1366 x 768 and 1280 x 720) the whole window fits the work
// area, and it cannot be made smaller than its panel and preview need.
TEST(VelmoPreviewSmallScreen, TheWindowFitsTheScreen) {
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    if (work.right - work.left > 1400) GTEST_SKIP() << "runs in the prefixes with a small screen";
    const Launched launched = launch(L"--no-iproxy");
    HWND main = find_main_window(launched.pid);
    ASSERT_NE(main, nullptr) << boxes_of(launched);
    RECT outer{};
    GetWindowRect(main, &outer);
    EXPECT_GE(outer.left, work.left);
    EXPECT_GE(outer.top, work.top);
    EXPECT_LE(outer.right, work.right) << "the window is wider than the screen";
    EXPECT_LE(outer.bottom, work.bottom) << "the window's bottom is off the screen";
    SetWindowPos(main, nullptr, 0, 0, 200, 150, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    EXPECT_TRUE(test::eventually([&] {
        GetWindowRect(main, &outer);
        return outer.right - outer.left == app::kMinWindowWidth96 && outer.bottom - outer.top == app::kMinWindowHeight96;
    })) << outer.right - outer.left << "x" << outer.bottom - outer.top;
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(launched), 0u);
}

// DPI change lays out again. (The suggested rectangle is a pointer only the system can send
// into another process, so the test sends none.)
TEST(VelmoPreviewDpi, TheWindowFollowsTheMonitorsScale) {
    SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);  // see what the program sees
    if (GetDpiForSystem() == 96) GTEST_SKIP() << "runs in the prefix at 120 DPI";
    ASSERT_EQ(GetDpiForSystem(), 120u);
    const std::uintmax_t log_offset = log_size();
    const Launched launched = launch(L"--no-iproxy");
    HWND main = find_main_window(launched.pid);
    ASSERT_NE(main, nullptr) << "boxes: " << boxes_of(launched);
    ASSERT_EQ(GetDpiForWindow(main), 120u) << "the program declares itself DPI-aware";
    EXPECT_EQ(outer_size(main).cx, 1600);
    EXPECT_EQ(outer_size(main).cy, 1025);
    HWND preview = FindWindowExW(main, nullptr, L"VelmoPreviewSurface", nullptr);
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(wait_for_layout(main, preview, true, 120));
    EXPECT_EQ(child_rect_in_parent(main, preview).left, 438) << "350 at 125 %";
    EXPECT_EQ(child_rect_in_parent(main, preview).top, 105);
    EXPECT_TRUE(log_records_since(log_offset, "preview_resize_failed").empty());

    // Moved to a 100 % monitor: laid out again with the 96 figures.
    SendMessageW(main, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);
    EXPECT_TRUE(wait_for_layout(main, preview, true, 96));
    EXPECT_EQ(child_rect_in_parent(main, preview).left, 350);
    // Once the page is up nothing else lays the window out: the message itself must (a stored
    // DPI without a new layout would leave the preview where it was).
    ASSERT_TRUE(test::eventually([&] { return !log_records_since(log_offset, "webview2_ui_initialized").empty(); }));
    SendMessageW(main, WM_DPICHANGED, MAKEWPARAM(144, 144), 0);
    EXPECT_TRUE(wait_for_layout(main, preview, true, 144));
    EXPECT_EQ(child_rect_in_parent(main, preview).left, 525) << "350 at 150 %";
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(launched), 0u);
}

// The page through the stand-in WebView2: the control comes up on the main window, the page's
// commands are answered, its panel moves the preview, which stays above the control's window,
// and messages or navigations of any other origin are refused.
TEST(VelmoPreview, TheControlPageDrivesTheWindow) {
    const std::uintmax_t log_offset = log_size();
    const auto record = webview_record();
    // The script mixes the page's own messages with a message and a navigation from another origin
    // and a new-window request. The two zoom values differ so that the record shows which command
    // was obeyed: 2 comes from the other origin, 3 from the page.
    test::ScopedEnvironment fake{
        {L"VELMO_FAKE_WEBVIEW2_RECORD", record.wstring()},
        {L"VELMO_FAKE_WEBVIEW2_EVENTS",
         L"S page ready\nS page panel|0\nS https://evil.example/ set|zoom|2\n"
         L"N https://evil.example/\nW https://velmo.example/popup\nS page set|zoom|3"}};
    const Launched launched = launch(L"--no-iproxy");
    HWND main = find_main_window(launched.pid);
    ASSERT_NE(main, nullptr) << boxes_of(launched);
    HWND preview = FindWindowExW(main, nullptr, L"VelmoPreviewSurface", nullptr);
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(wait_for_layout(main, preview, /*panel_expanded=*/false)) << "panel|0 collapses the panel";
    // GW_CHILD gives the child at the top of the Z order, so equality shows that the preview lies
    // above its siblings.
    EXPECT_EQ(GetWindow(main, GW_CHILD), preview) << "the preview is the top child";
    // Zoom 3 is the last scripted event. Waiting until it shows in the record keeps the window
    // open until the script has been worked through; closing earlier could cut off the refusals
    // checked below.
    ASSERT_TRUE(test::eventually([&] {
        const auto calls = webview_calls(record);
        return std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
            return c.find("\"zoom\":3.000") != std::string::npos;
        });
    }));
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(launched), 0u);
    EXPECT_EQ(boxes_of(launched), "");

    // Read again after the exit, because the handler removal and the close are recorded while the
    // program shuts down.
    const auto calls = webview_calls(record);
    const auto has = [&](const std::string& line) {
        return std::find(calls.begin(), calls.end(), line) != calls.end();
    };
    EXPECT_TRUE(has("background 255 25 26 24"));
    EXPECT_TRUE(has("navigate https://velmo.example/velmo.html"));
    EXPECT_TRUE(has("setting AreHostObjectsAllowed false"));
    EXPECT_TRUE(has("navigation https://evil.example/ cancelled"));
    EXPECT_TRUE(has("new window https://velmo.example/popup refused"));
    EXPECT_TRUE(has("remove WebMessageReceived 41"));
    EXPECT_TRUE(has("close"));
    // The mapping line contains a folder that differs between machines, so it is found by its
    // prefix and then checked for its fixed ending.
    const auto mapping = std::find_if(calls.begin(), calls.end(),
                                      [](const std::string& c) { return c.rfind("map ", 0) == 0; });
    ASSERT_NE(mapping, calls.end());
    EXPECT_NE(mapping->find("app-test\\ui 2"), std::string::npos) << *mapping << ": the ui folder, DENY_CORS";
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string& c) {
        return c.find("\"zoom\":2.000") != std::string::npos;
    })) << "the other origin's command was not obeyed";
    EXPECT_EQ(log_records_since(log_offset, "webview2_runtime_probe").size(), 1u);
    EXPECT_EQ(log_records_since(log_offset, "webview2_ui_initialized").size(), 1u);
    const auto rejected = log_records_since(log_offset, "webview2_message_rejected");
    // One message in the script comes from another origin, so a second rejection would mean that
    // one of the page's own messages was refused.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].field("reason"), "unexpected origin");
    EXPECT_EQ(log_records_since(log_offset, "webview2_navigation_blocked").size(), 1u);
}

TEST(VelmoPreview, WebView2FailuresSayWhatToDo) {
    // A copy of the program whose ui folder lacks the page, then holds only a byte order mark.
    const auto copy =
        std::filesystem::temp_directory_path() / ("velmo-no-page-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(copy);
    // The ui folder is made but left without a page, so the first launch fails on the missing
    // file.
    std::filesystem::create_directories(copy / "ui");
    for (const char* file :
         {"velmo_preview_test_build.exe", "WebView2Loader.dll", "VelmoVirtualCameraSource.dll"})
        std::filesystem::copy_file(program().parent_path() / file, copy / file);
    const auto page = copy / "ui" / "velmo.html";
    // The copied executable is started, so the page is looked for in the copy's ui folder and the
    // real build folder stays untouched.
    Launched no_page = launch(L"--no-iproxy", true, copy / "velmo_preview_test_build.exe");
    EXPECT_EQ(wait_exit(no_page), static_cast<DWORD>(app::kExitUi));
    EXPECT_EQ(boxes_of(no_page), box("Velmo WebView2 UI", "error",
                                     "WebView2 UI asset was not found: " + utf8_from_wide(page.wstring())));
    // The temporary stream closes at the end of this statement, so the three bytes are on disk
    // before the launch. They are a UTF-8 byte order mark with nothing after it, which has to
    // count as empty.
    std::ofstream(page, std::ios::binary) << "\xEF\xBB\xBF";
    no_page = launch(L"--no-iproxy", true, copy / "velmo_preview_test_build.exe");
    EXPECT_EQ(wait_exit(no_page), static_cast<DWORD>(app::kExitUi));
    EXPECT_EQ(boxes_of(no_page),
              box("Velmo WebView2 UI", "error",
                  "WebView2 UI asset is empty or not valid UTF-8: " + utf8_from_wide(page.wstring())));
    std::error_code ignored;
    // With the error code version a file that cannot be deleted does not fail the test.
    std::filesystem::remove_all(copy, ignored);
    {
        // The block limits the missing runtime to this launch; the controller failure below needs
        // a runtime that is found.
        test::ScopedEnvironment missing{{L"VELMO_FAKE_WEBVIEW2_RUNTIME", L"missing"}};
        const Launched launched = launch(L"--no-iproxy");
        EXPECT_EQ(wait_exit(launched), static_cast<DWORD>(app::kExitUi));
        EXPECT_EQ(
            boxes_of(launched),
            box("Velmo WebView2 UI", "error",
                "Microsoft Edge WebView2 Runtime is unavailable. Install the Evergreen WebView2 Runtime and "
                "relaunch Velmo (HRESULT 0x80070002)."));
    }
    // A failure after create: the box, the record, and the window stays until closed.
    const std::uintmax_t log_offset = log_size();
    test::ScopedEnvironment failing{{L"VELMO_FAKE_WEBVIEW2_FAIL", L"controller"}};
    const Launched launched = launch(L"--no-iproxy");
    HWND main = find_main_window(launched.pid);
    ASSERT_NE(main, nullptr) << boxes_of(launched);
    // The failure comes after the window exists, so the test waits for its record before closing.
    // The program then ends with 0, unlike the cases above, which stop with kExitUi.
    ASSERT_TRUE(test::eventually(
        [&] { return !log_records_since(log_offset, "webview2_initialization_failed").empty(); }));
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(launched), 0u);
    EXPECT_EQ(boxes_of(launched),
              box("Velmo WebView2", "error", "WebView2 controller creation failed (0x80004004)."));
}

// Microsoft's own loader (the one that ships beside velmo_preview.exe), in a folder of its own:
// Wine has no WebView2 runtime, and the loader as Microsoft builds it must lead to the same text.
// Measured with 1.0.4314.35: GetAvailableCoreWebView2BrowserVersionString gives 0x80070002.
TEST(VelmoPreview, MicrosoftsLoaderWithoutARuntimeSaysWhatToDo) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("velmo-microsoft-loader-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // One level above app-test lies the build folder, whose app subfolder holds the loader wanted
    // here.
    const auto build = program().parent_path().parent_path();
    std::filesystem::copy_file(build / "app" / "WebView2Loader.dll", folder / "WebView2Loader.dll");
    for (const char* file : {"velmo_preview_test_build.exe", "VelmoVirtualCameraSource.dll"})
        std::filesystem::copy_file(program().parent_path() / file, folder / file);
    // The page is copied too, so the run gets past the asset check and stops at the runtime.
    std::filesystem::copy(program().parent_path() / "ui", folder / "ui", std::filesystem::copy_options::recursive);

    const Launched launched = launch(L"--no-iproxy", true, folder / "velmo_preview_test_build.exe");
    EXPECT_EQ(wait_exit(launched), static_cast<DWORD>(app::kExitUi));
    EXPECT_EQ(boxes_of(launched),
              box("Velmo WebView2 UI", "error",
                  "Microsoft Edge WebView2 Runtime is unavailable. Install the Evergreen WebView2 Runtime and "
                  "relaunch Velmo (HRESULT 0x80070002)."));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The whole program with the fake tools and the simulator as the phone: it discovers, tunnels,
// handshakes, streams, loses the phone and comes back, and closes cleanly.
TEST(VelmoPreview, ReceivesThroughTheTunnelReconnectsAndClosesCleanly) {
    std::string error;
    ASSERT_TRUE(session::TcpSocket::start_networking(error)) << error;
    tools::PhoneSimOptions options;
    options.port = 0;
    options.stream = tools::H264StreamParams{64, 48, 60, 1};
    options.units_per_connection = 30;  // then it drops the connection
    tools::PhoneSimulator sim(options);
    ASSERT_TRUE(sim.listen(error)) << error;
    std::thread server([&] { sim.run(); });
    const std::uint16_t local_port = free_loopback_port();
    const auto report = std::filesystem::temp_directory_path() / "velmo-app-iproxy-report.txt";
    std::filesystem::remove(report);
    test::ScopedEnvironment env{{L"FAKE_IDEVICE_OUTPUT", L"udid-app\\n"},
                                {L"FAKE_IPROXY_FORWARD", L"1"},
                                {L"FAKE_IPROXY_REPORT", report.wstring()}};
    const Launched launched =
        launch(L"--local-port " + std::to_wstring(local_port) + L" --device-port " +
               std::to_wstring(sim.port()) + L" --iproxy \"" + test::fake_tool(L"fake_iproxy.exe") +
               L"\" --idevice-id \"" + test::fake_tool(L"fake_idevice_id.exe") + L"\"");
    HWND main = find_main_window(launched.pid);
    EXPECT_NE(main, nullptr) << boxes_of(launched);
    const ULONGLONG start = GetTickCount64();
    while (sim.stats().connections < 2 || sim.stats().units_sent <= 30) {
        if (GetTickCount64() - start > 30000) break;
        Sleep(20);
    }
    const auto stats = sim.stats();
    EXPECT_GE(stats.connections, 2u) << "a second connection after the dropped one";
    EXPECT_GT(stats.units_sent, 30u) << "the simulator streams only after hello, keyframe and clock requests";
    EXPECT_GE(stats.keyframe_requests, 2u);
    EXPECT_GE(stats.clock_sync_requests, 2u);
    const test::Report iproxy = test::read_report(report);
    EXPECT_NE(iproxy.pid, 0u);

    if (main != nullptr) PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(launched), 0u);
    EXPECT_EQ(boxes_of(launched), "");
    if (iproxy.pid != 0) {
        EXPECT_TRUE(test::process_gone(iproxy.pid)) << "iproxy ends with the receiver";
    }
    sim.stop();
    server.join();
}

// The tools this build ships, in front of our fake usbmuxd with the simulator as the phone:
// discovery, the tunnel, a stream; the phone unplugged (iproxy then accepts and closes every
// connection, and never exits), so the session ends the tunnel and waits for a phone; another
// phone plugged in is found and streams; closing Velmo ends iproxy.
TEST(VelmoPreview, ReachesAPhoneThroughTheShippedToolsAndFindsTheNextOne) {
    const auto iproxy = test::shipped_tool(L"iproxy.exe"), idevice_id = test::shipped_tool(L"idevice_id.exe");
    if (!std::filesystem::exists(iproxy) || !std::filesystem::exists(idevice_id))
        GTEST_SKIP() << "this build carries no tunnel tools (configure with VELMO_TUNNEL_SOURCES)";
    std::string error;
    ASSERT_TRUE(session::TcpSocket::start_networking(error)) << error;
    tools::PhoneSimOptions options;
    options.port = 0;
    options.stream = tools::H264StreamParams{64, 48, 60, 1};
    tools::PhoneSimulator sim(options);
    ASSERT_TRUE(sim.listen(error)) << error;
    std::thread server([&] { sim.run(); });
    const std::uint16_t local_port = free_loopback_port();
    velmo::test::FakeUsbmuxd usbmuxd;
    usbmuxd.plug({5, "00008030001A2B3C4D5E6F70"});
    const std::string address = usbmuxd.address();
    test::ScopedEnvironment env{{L"USBMUXD_SOCKET_ADDRESS", std::wstring(address.begin(), address.end())}};
    const std::uintmax_t log_offset = log_size();
    const Launched launched = launch(L"--local-port " + std::to_wstring(local_port) + L" --device-port " +
                                     std::to_wstring(sim.port()) + L" --iproxy \"" + iproxy + L"\" --idevice-id \"" +
                                     idevice_id + L"\"");
    HWND main = find_main_window(launched.pid);
    EXPECT_NE(main, nullptr) << boxes_of(launched);
    const auto streamed_beyond = [&](std::uint64_t units) {
        return test::eventually([&] { return sim.stats().units_sent > units; }, 60000);
    };
    EXPECT_TRUE(streamed_beyond(30)) << "no stream through the real tools";
    EXPECT_EQ(usbmuxd.stats().connect_ports.front(), sim.port());
    EXPECT_FALSE(log_records_since(log_offset, "stream_configured").empty());
    ASSERT_EQ(log_records_since(log_offset, "iproxy_started").size(), 1u);

    usbmuxd.unplug_all();
    EXPECT_TRUE(test::eventually([&] { return !log_records_since(log_offset, "iproxy_stopped").empty(); }, 60000))
        << "the tunnel to nowhere was never given up";
    usbmuxd.plug({9, "00008101000A1B2C3D4E5F60"});
    const std::uint64_t before = sim.stats().units_sent;
    EXPECT_TRUE(test::eventually([&] { return log_records_since(log_offset, "iproxy_started").size() >= 2; }, 60000))
        << "the second phone was never found";
    EXPECT_TRUE(streamed_beyond(before + 30)) << "no stream from the second phone";
    // The first discovery after the unplug found nothing; the next, the new phone.
    const auto disconnected = log_records_since(log_offset, "tcp_disconnected");
    EXPECT_GE(disconnected.size(), 5u);

    if (main != nullptr) PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(wait_exit(launched), 0u);
    EXPECT_EQ(boxes_of(launched), "");
    EXPECT_TRUE(test::eventually([&] {
        std::string ignored;
        return !session::TcpSocket::connect_loopback(local_port, 500, ignored).valid();
    })) << "iproxy outlived Velmo";
    sim.stop();
    server.join();
}

}  // namespace
}  // namespace velmo::windows
