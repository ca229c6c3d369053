// Discovery and tunnel supervision under Wine, against our fake idevice_id and iproxy. The
// program is also its own child (see main) to show that iproxy dies with the receiver.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"
#include "diagnostics/utf16.h"
#include "tests/fakes/fake_tools.h"
#include "tests/fakes/scoped_environment.h"
#include "tunnel/device_discovery.h"
#include "tunnel/device_text.h"
#include "tunnel/iproxy_tunnel.h"
#include "tunnel/tcp_table.h"
#include "session/tcp_socket.h"

namespace velmo::windows {
namespace {

using test::process_gone;
using test::read_report;
using test::Report;

std::wstring test_directory() {
    return test::test_directory().wstring();
}

// Set before main() runs, so the child mode there can use the iproxy path as well.
const std::wstring kFakeIdeviceId = test_directory() + L"\\fake_idevice_id.exe";
const std::wstring kFakeIproxy = test_directory() + L"\\fake_iproxy.exe";

using test::ScopedEnvironment;

// Runs a command line and returns its standard output.
std::string run_capture(std::wstring command_line) {
    // The child can write to the pipe only through a handle it inherits, so both ends are created
    // inheritable.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    UniqueHandle read_end, write_end;
    EXPECT_TRUE(CreatePipe(read_end.put(), write_end.put(), &inheritable, 0));
    // The read end is taken back out of inheritance. A child holding it would keep the pipe open
    // for reading even after this process had closed its own end.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end.get();
    startup.hStdError = write_end.get();
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the function's own mutable copy.
    // The TRUE for inheritance is what passes the write end on.
    EXPECT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &info))
        << win32_error_message(GetLastError());
    UniqueHandle process(info.hProcess), thread(info.hThread);
    // This process has to give up its write end before it reads. As long as it held one, ReadFile
    // would never report the end of the pipe and the loop below would hang.
    write_end.reset();
    std::string output;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &read, nullptr)) output.append(buffer, read);
    // The pipe can close a little before the process has ended. The wait is bounded, and its
    // result does not affect the output already read.
    WaitForSingleObject(process.get(), 10000);
    return output;
}

// Four hex digits make one UTF-16 unit, so "00610062" gives "ab" and a character outside the basic
// plane takes two groups. An incomplete group at the end is ignored.
std::wstring from_hex(const std::string& hex) {
    std::wstring out;
    for (std::size_t i = 0; i + 4 <= hex.size(); i += 4)
        out += static_cast<wchar_t>(std::stoul(hex.substr(i, 4), nullptr, 16));
    return out;
}

// Wine under a loaded parallel run now and then fails CreateProcessW with 1359 ("Internal
// error") at once; the session retries discovery anyway. The tests run the fake again then, so
// that they judge discovery and not the prefix's mood.
bool discover(DeviceList& devices, std::string& error, HANDLE stop_event = nullptr) {
    bool ok = false;
    // There are at most five attempts. The results are those of the last one, so an error that
    // persists still reaches the test.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ok = discover_devices(kFakeIdeviceId, devices, error, stop_event);
        // rfind with position 0 matches at the start only. Any other outcome, success included,
        // ends the loop at once, so genuine discovery errors are not repeated.
        if (error.rfind("Could not start bundled idevice_id.exe", 0) != 0 ||
            error.find("Win32 1359") == std::string::npos)
            break;
    }
    return ok;
}

// One start of the fake tool carries all the cases as arguments. It prints each argument in hex
// under two prefixes, so no output encoding can alter the characters on their way back.
TEST(QuoteArgument, RoundTripsThroughBothWindowsParsers) {
    // The hard cases are backslashes before a quote or at the end, the empty argument, which
    // vanishes if it is not quoted, and characters beyond ASCII.
    const std::vector<std::wstring> cases = {
        L"plain",      L"with space",          L"quote\"inside",
        L"trailing\\", L"two trailing\\\\",    L"embedded\\\"mix",
        L"",           L"\\\\server\\share\\", L"a\\\\b c",
        L"\"",         L"tab\there",           L"\u00fcn\u00efc\u00f8d\u00e9 \u6f22\u5b57 \U0001F4F7",
    };
    std::wstring command_line = wide_from_u16(tunnel::quote_argument(u16_from_wide(kFakeIdeviceId)));
    for (const auto& text : cases)
        command_line += L" " + wide_from_u16(tunnel::quote_argument(u16_from_wide(text)));
    ScopedEnvironment env{{L"FAKE_IDEVICE_MODE", L"echo_args"}};
    std::istringstream lines(run_capture(command_line));
    std::vector<std::wstring> crt, raw;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("crt:", 0) == 0) crt.push_back(from_hex(line.substr(4)));
        if (line.rfind("raw:", 0) == 0) raw.push_back(from_hex(line.substr(4)));
    }
    // Comparing the whole lists also catches an argument that was split, merged or lost, since the
    // ones after it would shift.
    EXPECT_EQ(crt, cases);
    EXPECT_EQ(raw, cases);
}

struct DiscoveryCase {
    const char* name;
    // Line breaks are written here as a backslash and a letter. The expected output below has real
    // ones in their place.
    std::wstring output;
    std::wstring exit_code;
    bool ok;
    std::vector<std::wstring> udids;
    std::string error;
    // The text kept for diagnosis: the tool's output without the line break at its end, but with
    // the lines that the parser skips or has seen before.
    std::string recorded_output;
};

TEST(DiscoverDevices, ParsesAndReportsByExitCode) {
    const std::string failed =
        "Apple device discovery failed. Install or repair Apple Devices/iTunes (Apple Mobile Device "
        "Support), then "
        "unlock and trust the iPhone. idevice_id exited with code 3";
    const DiscoveryCase cases[] = {
        {"list",
         L"abc-123\\r\\n\\r\\nabc-123\\r\\nXYZ\\n",
         L"0",
         true,
         {L"abc-123", L"XYZ"},
         "",
         "abc-123\r\n\r\nabc-123\r\nXYZ"},
        {"ignored_lines", L"abc-123 (Network)\\nab_cd\\n", L"0", true, {}, "", "abc-123 (Network)\nab_cd"},
        {"empty", L"", L"0", true, {}, "", ""},
        {"failure_with_message",
         L"ERROR: Unable to retrieve device list!\\r\\n",
         L"3",
         false,
         {},
         failed + ": ERROR: Unable to retrieve device list!",
         "ERROR: Unable to retrieve device list!"},
        {"failure_without_output", L"", L"3", false, {}, failed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env{{L"FAKE_IDEVICE_OUTPUT", c.output}, {L"FAKE_IDEVICE_EXIT", c.exit_code}};
        DeviceList devices;
        // Old content in both results shows that a call replaces them, also when it succeeds with
        // an empty list and no error.
        devices.udids.push_back(L"stale");
        std::string error = "stale";
        EXPECT_EQ(discover(devices, error), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(devices.udids, c.udids);
        EXPECT_EQ(devices.output, c.recorded_output);
        EXPECT_EQ(devices.exit_code, static_cast<std::uint32_t>(std::stoul(c.exit_code)));
    }
}

// idevice_id gets its two standard handles and nothing else: an inheritable handle that some
// other thread holds at that moment (a live socket, WebView2's) stays with this process.
TEST(DiscoverDevices, TheToolInheritsOnlyItsStandardHandles) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const UniqueHandle event(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    const std::wstring value = std::to_wstring(reinterpret_cast<std::uintptr_t>(event.get()));
    ScopedEnvironment env{{L"FAKE_IDEVICE_PROBE_HANDLE", value}, {L"FAKE_IDEVICE_EXIT", L"0"}};
    DeviceList devices;
    std::string error;
    ASSERT_TRUE(discover(devices, error)) << error;
    EXPECT_EQ(devices.output, "not inherited");
}

// More than any pipe buffer holds: the tool must not block in its writes until the time-out.
TEST(DiscoverDevices, LargeOutputIsReadWhileTheToolRuns) {
    ScopedEnvironment env{{L"FAKE_IDEVICE_LINES", L"4096"}, {L"FAKE_IDEVICE_EXIT", L"0"}};
    DeviceList devices;
    std::string error;
    EXPECT_TRUE(discover(devices, error)) << error;
    EXPECT_EQ(error, "");
    // front() and back() need a list that is not empty, so a wrong size ends the test here.
    ASSERT_EQ(devices.udids.size(), 4096u);
    EXPECT_EQ(devices.udids.front(), L"udid-0000000000");
    EXPECT_EQ(devices.udids.back(), L"udid-0000004095");
    // Each line is 15 characters and a line break, 16 in all. The last break is trimmed, which
    // leaves 65535.
    EXPECT_EQ(devices.output.size(), 4096u * 16 - 1);
}

TEST(DiscoverDevices, StopEventEndsAHangingTool) {
    ScopedEnvironment env{{L"FAKE_IDEVICE_OUTPUT", L"partial-1\n"}, {L"FAKE_IDEVICE_HANG", L"1"}};
    // A manual-reset event stays signalled once set, so a further attempt inside discover() would
    // see the stop as well.
    UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread stopper([&] {
        // Signal once the tool has had a chance to start; the result is the same either way.
        Sleep(300);
        SetEvent(stop.get());
    });
    DeviceList devices;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(discover(devices, error, stop.get()));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The thread uses the event by reference, so it has to end before the handle is closed.
    stopper.join();
    EXPECT_EQ(error, kDiscoveryCancelledText);
    // The fake would otherwise still be hanging, so this code comes from ending it by force, as in
    // the time-out test.
    EXPECT_EQ(devices.exit_code, 1u) << "terminated";
    // The duration is printed and not checked, since it depends on the load of the machine.
    std::printf(
        "[ measure  ] discovery cancelled after %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST(DiscoverDevices, StandardErrorIsCapturedToo) {
    ScopedEnvironment env{{L"FAKE_IDEVICE_STDERR", L"No device found.\\n"}, {L"FAKE_IDEVICE_EXIT", L"1"}};
    DeviceList devices;
    std::string error;
    EXPECT_FALSE(discover(devices, error));
    EXPECT_EQ(devices.output, "No device found.");
}

// A directory exists but is not a file, so a bare check for existence would not be enough.
// discover_devices() is called directly because discover() has the fake's path built in.
TEST(DiscoverDevices, MissingToolOrDirectoryStartsNothing) {
    const std::string text =
        "Bundled idevice_id.exe was not found beside velmo_preview.exe. Rebuild with a valid "
        "VELMO_LIBIMOBILEDEVICE_DIR.";
    for (const std::wstring& path : {test_directory(), test_directory() + L"\\missing.exe"}) {
        DeviceList devices;
        std::string error;
        EXPECT_FALSE(discover_devices(path, devices, error));
        EXPECT_EQ(error, text);
        // No process ran, so there is no code to report and the field stays zero.
        EXPECT_EQ(devices.exit_code, 0u);
    }
}

TEST(DiscoverDevices, HangingToolIsTerminatedAndItsOutputKept) {
    ScopedEnvironment env{{L"FAKE_IDEVICE_OUTPUT", L"partial-1\\n"}, {L"FAKE_IDEVICE_HANG", L"1"}};
    DeviceList devices;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(discover(devices, error));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(
        error,
        "idevice_id timed out. Restart Apple Mobile Device Service, unlock the iPhone, and reconnect the USB "
        "cable.");
    // What the tool wrote before it hung is kept for diagnosis. It looks like a valid identifier,
    // yet the device list stays empty because the run did not finish.
    EXPECT_EQ(devices.output, "partial-1");
    EXPECT_EQ(devices.exit_code, 1u);
    EXPECT_TRUE(devices.udids.empty());
    // The bound lies a little under five seconds to allow for timer granularity. There is no upper
    // bound, as a loaded machine may take longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900)) << "the tool gets its 5 s";
}

// Handle values are reused lowest-first, so the set of the lowest free slots after many runs is
// the set before them unless a run leaked a handle (GetProcessHandleCount is a stub in Wine).
std::vector<HANDLE> free_handle_slots() {
    // All 48 events stay open together, so each takes a slot of its own. They close on return, and
    // what remains are plain numbers to compare, no longer usable as handles.
    std::vector<UniqueHandle> events;
    std::vector<HANDLE> slots;
    for (int i = 0; i < 48; ++i) {
        events.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        slots.push_back(events.back().get());
    }
    std::sort(slots.begin(), slots.end());
    return slots;
}

TEST(DiscoverDevices, ManyRunsLeakNoHandles) {
    ScopedEnvironment env{{L"FAKE_IDEVICE_OUTPUT", L"abc\\n"}, {L"FAKE_IDEVICE_EXIT", L"3"}};
    DeviceList devices;
    std::string error;
    // The first run may open handles that the process then keeps, so it has to come before the
    // baseline is taken.
    EXPECT_FALSE(discover(devices, error));  // warm-up
    DWORD count_before = 0, count_after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count_before);
    const std::vector<HANDLE> slots_before = free_handle_slots();
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(discover(devices, error));
        // Shows that the tool really ran each time; runs that failed to start would prove nothing
        // about leaks.
        ASSERT_EQ(devices.output, "abc");
    }
    // A handle that leaks on every run takes ten of the lowest slots. Under a loaded run Wine
    // has been seen to take one slot of its own once, for good, so one or two may differ.
    const std::vector<HANDLE> slots_after = free_handle_slots();
    std::size_t taken = 0;
    // Adds one for each slot that was free before and is not among the free ones now. One leaked
    // handle per run would give about ten, well above the limit of two.
    for (HANDLE slot : slots_before)
        taken += std::find(slots_after.begin(), slots_after.end(), slot) == slots_after.end();
    EXPECT_LE(taken, 2u) << "free handle slots taken by ten runs";
    GetProcessHandleCount(GetCurrentProcess(), &count_after);
    EXPECT_EQ(count_after, count_before);
}

// --- iproxy ---------------------------------------------------------------------------------

std::filesystem::path temp_path(const std::wstring& name) {
    return test::temp_path(L"velmo-tunnel-test", name);
}

// Each test gets a new fixture. The order of the members matters: the log needs the path and the
// tunnel needs the log, and they are destroyed in reverse, so the log outlives the tunnel.
class IproxyTunnelTest : public testing::Test {
protected:
    std::filesystem::path log_path = temp_path(L"tunnel-log.jsonl");
    StructuredLog log{log_path};
    IproxyTunnel tunnel{log};
    std::string error;

    // The ports keep their defaults, which the tests below expect to be 57321 on both sides.
    IproxyConfig config(std::wstring udid = L"") {
        IproxyConfig c;
        c.iproxy_path = kFakeIproxy;
        c.udid = std::move(udid);
        return c;
    }
};

TEST_F(IproxyTunnelTest, ChecksComeBeforeAnyProcess) {
    const auto report = temp_path(L"never.txt");
    std::filesystem::remove(report);
    ScopedEnvironment env{{L"FAKE_IPROXY_REPORT", report.wstring()}};
    // The first case has a bad port and a bad UDID at once and expects the port error, which fixes
    // the order of the checks. The UDID with a quote in it could otherwise break out of its
    // argument on the command line.
    const struct {
        IproxyConfig config;
        const char* error;
    } cases[] = {
        {{kFakeIproxy, 0, 57321, L"bad udid"}, "iproxy ports must be between 1 and 65535"},
        {{kFakeIproxy, 57321, 0, L""}, "iproxy ports must be between 1 and 65535"},
        {{kFakeIproxy, 57321, 57321, L"a b"}, "device UDID contains unsupported characters"},
        {{kFakeIproxy, 57321, 57321, L"a\"b"}, "device UDID contains unsupported characters"},
        {{test_directory(), 57321, 57321, L""},
         "Bundled iproxy.exe was not found beside velmo_preview.exe. Rebuild with a valid "
         "VELMO_LIBIMOBILEDEVICE_DIR."},
    };
    // The same tunnel object is used throughout, so a refused start must also leave it fit for the
    // successful one below.
    for (const auto& c : cases) {
        EXPECT_FALSE(tunnel.start(c.config, error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(tunnel.is_running());
    }
    // A process started by one of those calls would have run before one started after them has
    // reported, on however loaded a machine: wait for that instead of a fixed time.
    const auto later = temp_path(L"later.txt");
    std::filesystem::remove(later);
    {
        // While this object lives, a new iproxy reports to the second file, so a report in the
        // first one could come only from the refused calls.
        ScopedEnvironment later_env{{L"FAKE_IPROXY_REPORT", later.wstring()}};
        ASSERT_TRUE(tunnel.start(config(), error)) << error;
        EXPECT_NE(read_report(later).pid, 0u);
        tunnel.stop();
    }
    EXPECT_FALSE(std::filesystem::exists(report)) << "no iproxy may have been started";
}

TEST_F(IproxyTunnelTest, ImmediateExitIsReported) {
    ScopedEnvironment env{{L"FAKE_IPROXY_EXIT_AFTER_MS", L"0"}, {L"FAKE_IPROXY_EXIT_CODE", L"1"}};
    IproxyConfig c = config();
    // A port other than the default shows that the message names the configured one.
    c.local_port = 61000;
    // A heavily loaded Wine can need longer than 250 ms just to start and end a process; a long
    // liveness wait sees the exit whenever it comes, and returns as soon as it does.
    IproxyTunnel patient{log, 60000};
    EXPECT_FALSE(patient.start(c, error));
    EXPECT_EQ(
        error,
        "iproxy exited immediately with code 1. Verify Apple Mobile Device Support, USB trust, and that no "
        "other process is using local port 61000.");
    EXPECT_FALSE(patient.is_running());
}

// The decision is tested on made-up readings, which covers failed waits that are hard to bring
// about with a real process. Each reading holds the wait result and its error, whether the exit
// code could be read, the code, and the error from reading it.
TEST(IproxyLiveness, OnlyATimedOutWaitMeansRunning) {
    const struct {
        IproxyLiveness reading;
        bool running;
        std::string error;
    } cases[] = {
        {{WAIT_TIMEOUT, 0, true, 0, 0}, true, ""},
        {{WAIT_FAILED, ERROR_INVALID_HANDLE, true, 0, 0},
         false,
         "waiting for iproxy failed: " + win32_error_message(ERROR_INVALID_HANDLE)},
        {{WAIT_OBJECT_0, 0, false, 0, ERROR_ACCESS_DENIED},
         false,
         "reading the iproxy exit code failed: " + win32_error_message(ERROR_ACCESS_DENIED)},
        {{WAIT_OBJECT_0, 0, true, 0, 0},
         false,
         "iproxy exited immediately with code 0. Verify Apple Mobile Device Support, USB trust, and that no "
         "other process is using local port 57321."},
        {{WAIT_ABANDONED, 0, true, 0, 0}, false, "iproxy ended in an unexpected wait state."},
    };
    for (const auto& c : cases) {
        // The old text has to be gone even in the running case, where the expected error is empty.
        std::string error = "stale";
        EXPECT_EQ(iproxy_running_after_start(c.reading, 57321, error), c.running) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(IproxyTunnelTest, RunsWithTheCommandLineAndStopsForReal) {
    const auto report_path = temp_path(L"running.txt");
    std::filesystem::remove(report_path);
    ScopedEnvironment env{{L"FAKE_IPROXY_REPORT", report_path.wstring()}};
    ASSERT_TRUE(tunnel.start(config(L"00008030-001A"), error)) << error;
    EXPECT_TRUE(tunnel.is_running());
    const Report report = read_report(report_path);
    ASSERT_NE(report.pid, 0u);
    EXPECT_EQ(report.args, (std::vector<std::string>{"-u", "00008030-001A", "-s", "127.0.0.1", "--owner-pid", std::to_string(GetCurrentProcessId()), "57321", "57321"}));
    EXPECT_FALSE(process_gone(report.pid, 0));

    tunnel.stop();
    EXPECT_TRUE(process_gone(report.pid));
    EXPECT_FALSE(tunnel.is_running());
    tunnel.stop();  // a second stop does nothing

    std::ifstream in(log_path);
    std::string last, line;
    while (std::getline(in, line)) last = line;
    EXPECT_NE(last.find("\"event\":\"iproxy_started\",\"local_port\":\"57321\",\"device_port\":\"57321\","
                        "\"device\":\"selected\"}"),
              std::string::npos)
        << last;
}

TEST_F(IproxyTunnelTest, StartWhileRunningEndsTheEarlierProcess) {
    const auto first_path = temp_path(L"first.txt"), second_path = temp_path(L"second.txt");
    std::filesystem::remove(first_path);
    std::filesystem::remove(second_path);
    Report first, second;
    {
        ScopedEnvironment env{{L"FAKE_IPROXY_REPORT", first_path.wstring()}};
        ASSERT_TRUE(tunnel.start(config(), error)) << error;
        first = read_report(first_path);
    }
    {
        ScopedEnvironment env{{L"FAKE_IPROXY_REPORT", second_path.wstring()}};
        ASSERT_TRUE(tunnel.start(config(), error)) << error;
        second = read_report(second_path);
    }
    ASSERT_NE(first.pid, 0u);
    ASSERT_NE(second.pid, 0u);
    EXPECT_EQ(second.args, (std::vector<std::string>{"-s", "127.0.0.1", "--owner-pid", std::to_string(GetCurrentProcessId()), "57321", "57321"}))
        << "no -u without a UDID, and iproxy listens on loopback only";
    EXPECT_TRUE(process_gone(first.pid));
    EXPECT_FALSE(process_gone(second.pid, 0));
    tunnel.stop();
    EXPECT_TRUE(process_gone(second.pid));
}

// The table the loopback peer check reads: both ends of a live loopback connection are in it,
// ports in host order (Wine gives every owner as 0, so the owner decision is tested natively).
TEST(TcpTable, ListsBothEndsOfALoopbackConnection) {
    std::string error;
    ASSERT_TRUE(session::TcpSocket::start_networking(error)) << error;
    session::TcpSocket listener = session::TcpSocket::listen_loopback(0, error);
    ASSERT_TRUE(listener.valid()) << error;
    session::TcpSocket client = session::TcpSocket::connect_loopback(listener.local_port(), 1000, error);
    ASSERT_TRUE(client.valid()) << error;
    session::TcpSocket accepted = listener.accept(10000, error);
    ASSERT_TRUE(accepted.valid()) << error;
    std::vector<tunnel::TcpConnectionRow> rows;
    ASSERT_TRUE(read_tcp_connections(rows, error)) << error;
    const auto has = [&](std::uint16_t local, std::uint16_t remote) {
        return std::any_of(rows.begin(), rows.end(), [&](const tunnel::TcpConnectionRow& r) {
            return r.local_port == local && r.remote_port == remote && r.local_address == tunnel::kLoopbackAddress &&
                   r.remote_address == tunnel::kLoopbackAddress;
        });
    };
    EXPECT_TRUE(has(client.local_port(), listener.local_port()));
    EXPECT_TRUE(has(listener.local_port(), client.local_port())) << "the far end the check looks for";
    EXPECT_NE(process_program_name(GetCurrentProcessId()).find("tunnel_tests"), std::string::npos);
}

// A receiver that ends without stopping its tunnel (crash, kill) takes iproxy with it.
TEST(IproxyTunnel, DiesWithTheReceiverProcess) {
    const auto report_path = temp_path(L"orphan.txt");
    std::filesystem::remove(report_path);
    ScopedEnvironment env{{L"FAKE_IPROXY_REPORT", report_path.wstring()}};
    wchar_t self[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    // The variable set above passes from this process to the child and from there to iproxy, so
    // the report arrives in a file this test knows.
    const std::string child_output = run_capture(L"\"" + std::wstring(self) + L"\" --tunnel-child");
    EXPECT_NE(child_output.find("tunnel started"), std::string::npos) << child_output;
    // The report is a file and outlasts the processes, so the id can still be read after both may
    // have ended.
    const Report report = read_report(report_path);
    ASSERT_NE(report.pid, 0u);
    // The child left without calling stop(), so the end of iproxy has to come from the system
    // cleaning up after the child.
    EXPECT_TRUE(process_gone(report.pid));
}

}  // namespace
}  // namespace velmo::windows

int main(int argc, char** argv) {
    // Checked before GoogleTest sees the arguments, so the child runs the tunnel code alone and
    // none of the tests, which would start further children.
    if (argc == 2 && std::string(argv[1]) == "--tunnel-child") {
        velmo::windows::StructuredLog log(std::nullopt);
        static velmo::windows::IproxyTunnel tunnel(log);
        velmo::windows::IproxyConfig config;
        config.iproxy_path = velmo::windows::kFakeIproxy;
        std::string error;
        if (!tunnel.start(config, error)) {
            // The parent captures this text and shows it when "tunnel started" is missing, so the
            // cause of a failed start is not lost.
            std::printf("start failed: %s\n", error.c_str());
            return 1;
        }
        // The liveness wait only proves iproxy did not exit; wait until it has really run, or the
        // job could end it before it reports its process id.
        if (velmo::windows::test::read_report(_wgetenv(L"FAKE_IPROXY_REPORT")).pid == 0) {
            std::printf("iproxy never reported\n");
            return 1;
        }
        std::printf("tunnel started\n");
        // Output to a pipe is buffered and ExitProcess does not flush it. Without this call the
        // parent would not find the line it looks for.
        std::fflush(stdout);
        ExitProcess(0);  // no destructors: as if the receiver had been killed
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
