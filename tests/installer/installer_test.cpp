// The installer's whole life under Wine, in a prefix of its own: a silent install puts every
// file, the shortcut and the "Apps & features" entry in place; the installed program starts and
// registers the camera source; an upgrade from an older build replaces the files and the next
// registration takes a new copy; a silent uninstall takes everything away again, and doing any
// of it twice does no harm. What the installer tells a user comes from its table of texts, a
// row each here.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/error_text.h"
#include "install/no_follow.h"  // pending_file_rename_operations
#include "installer_paths.h"  // generated: where the build put what is tested
#include "tests/fakes/launched_program.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/message_box_closer.h"
#include "velmo_version.h"  // generated

namespace velmo::windows {
namespace {

namespace fs = std::filesystem;
using test::Launched;
using test::MessageBoxCloser;
using test::registered_source;
using test::start_program;
using test::wait_exit;

const fs::path kInstallDir = L"C:\\Program Files\\Velmo";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmo";
const fs::path kShortcut = L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Velmo.lnk";
const wchar_t kRemovalCaption[] = L"Velmo virtual-camera removal";

// Every installed file, against the build's own.
const std::vector<std::pair<std::wstring, fs::path>> kInstalledFiles = {
    {L"velmo_preview.exe", kBuiltProgram},
    {L"VelmoVirtualCameraSource.dll", kBuiltSource},
    {L"WebView2Loader.dll", kBuiltLoader},
    {L"WebView2Loader-LICENSE.txt", kBuiltLoaderLicense},
    {L"ui\\velmo.html", kBuiltUi / L"velmo.html"},
    {L"ui\\velmo.js", kBuiltUi / L"velmo.js"},
    {L"ui\\velmo.css", kBuiltUi / L"velmo.css"},
};

std::string read_file(const fs::path& path) {
    return test::file_text(path);
}

// A value under the uninstall entry, or "".
std::wstring uninstall_value(const wchar_t* name) {
    return test::machine_string(kUninstallKey, name);
}
bool uninstall_entry_exists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Runs an installer silently into the default folder; its exit code.
DWORD install(const fs::path& installer) {
    return wait_exit(start_program(L"\"" + installer.wstring() + L"\" /S /D=" + kInstallDir.wstring()), 120000);
}

// The silent uninstall a deployment tool runs (the entry's QuietUninstallString): it returns when
// it is done, with its exit code. Any box of the removal mode would be answered and its text
// returned: a silent uninstall shows none.
std::vector<std::string> uninstall(DWORD expected_exit = 0) {
    MessageBoxCloser closer(kRemovalCaption);
    const std::wstring quiet = uninstall_value(L"QuietUninstallString");
    EXPECT_EQ(quiet, L"\"" + (kInstallDir / L"uninstall.exe").wstring() + L"\" /S _?=" + kInstallDir.wstring());
    EXPECT_EQ(wait_exit(start_program(quiet), 120000), expected_exit);
    if (expected_exit == 0) {
        // At the moment it returned, not later: all but the uninstaller that ran in place, which
        // held its own file and left it to the next restart.
        EXPECT_FALSE(uninstall_entry_exists()) << "the uninstaller returned before it was done";
        std::vector<std::wstring> left;
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(kInstallDir, ignored))
            left.push_back(entry.path().filename().wstring());
        EXPECT_TRUE(left.empty() || left == std::vector<std::wstring>{L"uninstall.exe"})
            << "the uninstaller returned before it was done: " << left.size() << " entries left";
        if (!left.empty()) {
            const auto pending = pending_file_rename_operations();
            EXPECT_NE(std::find(pending.begin(), pending.end(), L"\\??\\" + (kInstallDir / L"uninstall.exe").wstring()),
                      pending.end())
                << "the uninstaller left itself without a delete at the restart";
            fs::remove_all(kInstallDir, ignored);  // the restart
        }
    }
    return closer.texts();
}

// New folders named like NSIS's plug-in folders (ns*.tmp) in %TEMP% that hold a DLL, looked for
// while process runs; what was there before does not count.
std::vector<std::wstring> plug_ins_unpacked_while(const test::Launched& process) {
    const auto listing = [] {
        std::vector<fs::path> dlls;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ignored)) {
            const std::wstring name = entry.path().filename().wstring();
            if (!entry.is_directory() || name.rfind(L"ns", 0) != 0 || entry.path().extension() != L".tmp") continue;
            for (const auto& inner : fs::directory_iterator(entry.path(), ignored))
                if (inner.path().extension() == L".dll") dlls.push_back(inner.path());
        }
        return dlls;
    };
    const auto before = listing();
    std::vector<std::wstring> seen;
    do {
        for (const auto& dll : listing())
            if (std::find(before.begin(), before.end(), dll) == before.end() &&
                std::find(seen.begin(), seen.end(), dll.wstring()) == seen.end())
                seen.push_back(dll.wstring());
    } while (WaitForSingleObject(process.process.get(), 20) == WAIT_TIMEOUT);
    return seen;
}

// What the last run of the installer or uninstaller noted (%TEMP%\velmo-setup.txt, UTF-16),
// a line each.
std::vector<std::string> notes() {
    const std::string bytes = read_file(fs::temp_directory_path() / L"velmo-setup.txt");
    std::wstring text(bytes.size() / 2, L'\0');
    if (!bytes.empty()) std::memcpy(text.data(), bytes.data(), text.size() * 2);
    std::vector<std::string> lines;
    std::wstringstream in(text);
    for (std::wstring line; std::getline(in, line);) {
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        if (!line.empty()) lines.push_back(utf8_from_wide(line));
    }
    return lines;
}

// The installer's table of texts (installer/notices.nsh), by name.
std::map<std::string, std::string> texts() {
    std::map<std::string, std::string> out;
    std::istringstream in(read_file(kNoticesTable));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("!define TEXT_", 0) != 0) continue;
        const auto space = line.find(' ', 8);
        const auto open = line.find('"', space);
        const auto close = line.rfind('"');
        out[line.substr(8, space - 8)] = line.substr(open + 1, close - open - 1);
    }
    return out;
}
std::string text(const std::string& name, const std::string& build = "") {
    std::string t = texts().at(name);
    if (const auto at = t.find("$0"); at != std::string::npos) t.replace(at, 2, build);
    return t;
}

// A file's version resource: the fixed file version as "a.b.c" and the ProductVersion string.
std::pair<std::string, std::string> version_of(const fs::path& file) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0) return {};
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) return {};
    wchar_t* product = nullptr;
    VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void**>(&product),
                   &length);
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    return {numbers, product ? utf8_from_wide(product) : ""};
}

// A registry value set for one test and put back after it (64-bit view unless told).
class ScopedValue {
public:
    ScopedValue(HKEY root, std::wstring key, std::wstring name, const std::wstring& value, REGSAM view = KEY_WOW64_64KEY)
        : root_(root), key_(std::move(key)), name_(std::move(name)), view_(view) {
        HKEY handle = nullptr;
        DWORD disposition = 0;
        RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view_, nullptr, &handle, &disposition);
        created_ = disposition == REG_CREATED_NEW_KEY;
        wchar_t old[256] = {};
        DWORD size = sizeof old;
        had_ = RegQueryValueExW(handle, name_.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) ==
               ERROR_SUCCESS;
        old_ = old;
        RegSetValueExW(handle, name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(handle);
    }
    ~ScopedValue() {
        if (created_) {
            RegDeleteKeyExW(root_, key_.c_str(), view_, 0);
            return;
        }
        HKEY handle = nullptr;
        if (RegOpenKeyExW(root_, key_.c_str(), 0, KEY_ALL_ACCESS | view_, &handle) != ERROR_SUCCESS) return;
        if (had_) {
            RegSetValueExW(handle, name_.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(old_.c_str()),
                           static_cast<DWORD>((old_.size() + 1) * sizeof(wchar_t)));
        } else {
            RegDeleteValueW(handle, name_.c_str());
        }
        RegCloseKey(handle);
    }

private:
    HKEY root_;
    std::wstring key_, name_, old_;
    REGSAM view_;
    bool had_ = false;
    bool created_ = false;  // the key too, which then goes again
};

const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const wchar_t kWebView2Client[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const wchar_t kAppleService[] = L"SYSTEM\\CurrentControlSet\\Services\\Apple Mobile Device Service";

// A window of the receiver's class, as a running Velmo has.
class ReceiverWindow {
public:
    ReceiverWindow() {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = DefWindowProcW;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"VelmoReceiverWindow";
        RegisterClassW(&window_class);
        window_ = CreateWindowW(L"VelmoReceiverWindow", L"Velmo", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    ~ReceiverWindow() { DestroyWindow(window_); }
    bool created() const { return window_ != nullptr; }

private:
    HWND window_ = nullptr;
};

class Installer : public ::testing::Test {
protected:
    // Every case starts from a PC without Velmo.
    void SetUp() override {
        if (uninstall_entry_exists()) uninstall();
        std::error_code ignored;
        fs::remove_all(kInstallDir, ignored);  // what a restart would take
        ASSERT_FALSE(fs::exists(kInstallDir));
    }
};

TEST_F(Installer, SilentInstallPutsEveryFileShortcutAndEntryInPlace) {
    ASSERT_EQ(install(kInstaller), 0u);
    for (const auto& [name, built] : kInstalledFiles) {
        EXPECT_TRUE(read_file(kInstallDir / name) == read_file(built)) << utf8_from_wide(name) << " differs";
    }
    EXPECT_TRUE(fs::exists(kInstallDir / L"uninstall.exe"));
    for (const wchar_t* tool : {L"iproxy.exe", L"idevice_id.exe"}) {
        EXPECT_EQ(fs::exists(kInstallDir / tool), kHaveTunnelTools) << utf8_from_wide(tool);
    }
    // The tools with their licence texts, and the notices file, as the build made them.
    for (const fs::path& built : kBuiltBesideProgram) {
        EXPECT_TRUE(read_file(kInstallDir / built.filename()) == read_file(built)) << built.filename().string() << " differs";
    }
    EXPECT_TRUE(fs::exists(kShortcut));
    EXPECT_EQ(uninstall_value(L"DisplayName"), L"Velmo");
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"" VELMO_VERSION);
    EXPECT_EQ(uninstall_value(L"Publisher"), L"Velmo");
    EXPECT_EQ(uninstall_value(L"DisplayIcon"), (kInstallDir / L"velmo_preview.exe").wstring() + L",0");
    EXPECT_EQ(uninstall_value(L"UninstallString"),
              L"\"" + (kInstallDir / L"uninstall.exe").wstring() + L"\" _?=" + kInstallDir.wstring());
    DWORD size_kb = 0, bytes = sizeof size_kb;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, L"EstimatedSize", RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                           nullptr, &size_kb, &bytes),
              ERROR_SUCCESS);
    EXPECT_GT(size_kb, fs::file_size(kBuiltProgram) / 1024);
    for (const wchar_t* deliverable : {L"velmo_preview.exe", L"VelmoVirtualCameraSource.dll"}) {
        const auto [numbers, product] = version_of(kInstallDir / deliverable);
        EXPECT_EQ(numbers, VELMO_VERSION) << utf8_from_wide(deliverable);
        EXPECT_EQ(product, VELMO_VERSION) << utf8_from_wide(deliverable);
    }
    // Once more over itself: the same result.
    ASSERT_EQ(install(kInstaller), 0u);
    EXPECT_EQ(read_file(kInstallDir / L"velmo_preview.exe"), read_file(kBuiltProgram));
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"" VELMO_VERSION);
}

// What this PC lacks is said, a row per check; this Wine has no WebView2 Runtime, no Apple
// service, and its registry reports a Windows 7 build.
TEST_F(Installer, NoticesSayWhatThePcLacks) {
    const std::string no_webview = text("TEXT_NO_WEBVIEW2"), no_apple = text("TEXT_NO_APPLE_SUPPORT"),
                      no_tools = text("TEXT_NO_TUNNEL_TOOLS");
    struct Row {
        const char* name;
        const wchar_t* build;
        const wchar_t *webview_machine, *webview_user;  // the runtime's "pv", null when absent
        bool apple;
        std::vector<std::string> expected;
    };
    const wchar_t* installed = L"131.0.2903.70";
    const std::vector<Row> rows = {
        {"Windows 10 and nothing else", L"19045", nullptr, nullptr, false,
         {text("TEXT_WINDOWS_10", "19045"), no_webview, no_apple}},
        {"Windows 11 with everything", L"22631", installed, nullptr, true, {}},
        {"the last build before Windows 11's first", L"21999", installed, nullptr, true,
         {text("TEXT_WINDOWS_10", "21999")}},
        {"the WebView2 Runtime for this user only", L"22000", nullptr, installed, true, {}},
        // What an uninstalled runtime leaves behind is no runtime.
        {"pv 0.0.0.0 for the machine and the user", L"22631", L"0.0.0.0", L"0.0.0.0", true, {no_webview}},
        {"no Apple Mobile Device Support", L"26100", installed, nullptr, false, {no_apple}},
    };
    for (const Row& row : rows) {
        ScopedValue build(HKEY_LOCAL_MACHINE, kCurrentVersion, L"CurrentBuildNumber", row.build);
        std::optional<ScopedValue> machine, user, apple;
        if (row.webview_machine) machine.emplace(HKEY_LOCAL_MACHINE, kWebView2Client, L"pv", row.webview_machine, KEY_WOW64_32KEY);
        if (row.webview_user) user.emplace(HKEY_CURRENT_USER, kWebView2Client, L"pv", row.webview_user);
        if (row.apple) apple.emplace(HKEY_LOCAL_MACHINE, kAppleService, L"DisplayName", L"Apple Mobile Device Service");
        ASSERT_EQ(install(kInstaller), 0u) << row.name;
        std::vector<std::string> expected = row.expected;
        if (!kHaveTunnelTools) expected.push_back(no_tools);
        EXPECT_EQ(notes(), expected) << row.name;
    }
    // Below Windows 10 nothing is installed, and the notes say why.
    uninstall();
    ScopedValue windows_7(HKEY_LOCAL_MACHINE, kCurrentVersion, L"CurrentBuildNumber", L"7601");
    EXPECT_EQ(install(kInstaller), 2u);
    EXPECT_EQ(notes(), std::vector<std::string>{text("TEXT_OLD_WINDOWS", "7601")});
    EXPECT_FALSE(fs::exists(kInstallDir / L"velmo_preview.exe"));
}

// Every text of an installer page, and its "Start Velmo" box, read through the window tree.
struct SetupPage {
    std::string text;     // the static texts, joined by newlines
    HWND run_box = nullptr;
};
SetupPage read_page(HWND setup) {
    SetupPage page;
    EnumChildWindows(
        setup,
        [](HWND child, LPARAM data) -> BOOL {
            auto& p = *reinterpret_cast<SetupPage*>(data);
            wchar_t text[4096] = {};
            GetWindowTextW(child, text, 4096);
            wchar_t type[64] = {};
            GetClassNameW(child, type, 64);
            if (std::wstring(text) == L"Start Velmo") p.run_box = child;
            if (IsWindowVisible(child) && text[0] != L'\0') p.text += utf8_from_wide(text) + "\n";
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&page));
    return page;
}

// The installer's window and the screenshot of it, for a person to look at (build/windows/
// installer-artifacts/<name>.bmp).
HWND setup_window(DWORD pid) {
    struct Search {
        DWORD pid;
        HWND found;
    } search{pid, nullptr};
    for (int i = 0; i < 600 && search.found == nullptr; ++i) {
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto& s = *reinterpret_cast<Search*>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                wchar_t title[128] = {};
                GetWindowTextW(window, title, 128);
                if (owner == s.pid && IsWindowVisible(window) && std::wstring(title).find(L"Velmo") != std::wstring::npos) {
                    s.found = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) Sleep(100);
    }
    return search.found;
}
void screenshot(HWND window, const std::string& name) {
    RECT r{};
    GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    BITMAPINFOHEADER info{sizeof info, w, h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    const int stride = (w * 3 + 3) & ~3;
    std::vector<char> pixels(static_cast<std::size_t>(stride) * h);
    GetDIBits(memory, bitmap, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    fs::create_directories(kArtifacts);
    std::ofstream out(kArtifacts / (name + ".bmp"), std::ios::binary);
    BITMAPFILEHEADER file{0x4D42, static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof info + pixels.size()), 0, 0,
                          static_cast<DWORD>(sizeof(BITMAPFILEHEADER) + sizeof info)};
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info), sizeof info);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
}
// Presses the page's Next / Install / Finish button (its id is 1 on every page).
void press_next(HWND setup) {
    PostMessageW(setup, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(setup, 1)));
}

// Run by a person: the welcome page says what this PC lacks before anything is installed, the
// finish page says all of it again (the large text area), and "Start Velmo" is not ticked when
// Velmo could not start (no WebView2 Runtime in this Wine).
TEST_F(Installer, TheWelcomeAndFinishPagesTellEveryNotice) {
    const std::vector<std::string> notices = {text("TEXT_NO_WEBVIEW2"), text("TEXT_NO_APPLE_SUPPORT")};
    const Launched setup = start_program(L"\"" + kInstaller.wstring() + L"\" /D=" + kInstallDir.wstring());
    HWND window = setup_window(setup.pid);
    ASSERT_NE(window, nullptr) << "no installer window";
    const auto page_with = [&](const std::string& wanted) {
        for (int i = 0; i < 600; ++i) {
            const SetupPage page = read_page(window);
            if (page.text.find(wanted) != std::string::npos) return page;
            Sleep(100);
        }
        return read_page(window);
    };
    SetupPage welcome = page_with(text("TEXT_THIS_PC"));
    screenshot(window, "welcome");
    for (const auto& notice : notices) EXPECT_NE(welcome.text.find(notice), std::string::npos) << notice << "\n" << welcome.text;
    EXPECT_FALSE(fs::exists(kInstallDir / L"velmo_preview.exe")) << "told before installing";
    press_next(window);                                        // to the folder
    page_with("Destination Folder");
    press_next(window);                                        // install
    SetupPage finish = page_with("Start Velmo");
    screenshot(window, "finish");
    for (const auto& notice : notices) EXPECT_NE(finish.text.find(notice), std::string::npos) << notice << "\n" << finish.text;
    ASSERT_NE(finish.run_box, nullptr);
    EXPECT_EQ(SendMessageW(finish.run_box, BM_GETCHECK, 0, 0), BST_UNCHECKED) << "Velmo cannot start without WebView2";
    press_next(window);  // Finish, nothing started
    EXPECT_EQ(wait_exit(setup, 60000), 0u);
    EXPECT_TRUE(fs::exists(kInstallDir / L"velmo_preview.exe"));
}

// An upgrade offers the folder the last installation chose.
TEST_F(Installer, AnUpgradeKeepsACustomFolder) {
    const fs::path custom = L"C:\\Apps\\Velmo";
    ASSERT_EQ(wait_exit(start_program(L"\"" + kInstaller.wstring() + L"\" /S /D=" + custom.wstring()), 120000), 0u);
    ASSERT_TRUE(fs::exists(custom / L"velmo_preview.exe"));
    // No /D: the installer's own choice, which must be the remembered folder.
    ASSERT_EQ(wait_exit(start_program(L"\"" + kInstaller.wstring() + L"\" /S"), 120000), 0u);
    EXPECT_FALSE(fs::exists(L"C:\\Program Files\\Velmo\\velmo_preview.exe")) << "a second copy in Program Files";
    EXPECT_EQ(uninstall_value(L"InstallLocation"), custom.wstring());
    EXPECT_EQ(wait_exit(start_program(L"\"" + (custom / L"uninstall.exe").wstring() + L"\" /S"), 60000), 0u);
    for (int i = 0; i < 1200 && uninstall_entry_exists(); ++i) Sleep(100);
}

TEST_F(Installer, RefusesWhileVelmoRunsAndNeverClosesIt) {
    ASSERT_EQ(install(kInstaller), 0u);
    const auto before = fs::last_write_time(kInstallDir / L"velmo_preview.exe");
    ReceiverWindow running;
    ASSERT_TRUE(running.created());
    EXPECT_EQ(install(kOlderInstaller), 2u) << "silent, nobody can close it: refused";
    EXPECT_EQ(notes(), std::vector<std::string>{text("TEXT_RECEIVER_STILL_RUNNING")});
    EXPECT_EQ(fs::last_write_time(kInstallDir / L"velmo_preview.exe"), before);
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"" VELMO_VERSION);
}

TEST_F(Installer, TheInstalledProgramStartsAndRegistersTheSource) {
    ASSERT_EQ(install(kInstaller), 0u);
    {
        // Wine has no D3D11 video device: the real program stops at that step and says so.
        MessageBoxCloser closer(L"Velmo D3D11");
        EXPECT_EQ(wait_exit(start_program(L"\"" + (kInstallDir / L"velmo_preview.exe").wstring() + L"\" --no-iproxy"),
                            60000),
                  7u);
        const auto texts = closer.texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("Update the graphics driver"), std::string::npos) << texts[0];
        EXPECT_EQ(texts[0].substr(texts[0].rfind('\n') + 1), "query D3D11 video device failed (0x80004002)");
    }
    {
        // The installed folder as it is, with the test build's stand-ins for what Wine lacks (the
        // video device and the WebView2 Runtime): the window comes up on its page and closes with 0.
        const fs::path copy = fs::temp_directory_path() / L"velmo-installed-copy";
        fs::remove_all(copy);
        fs::copy(kInstallDir, copy, fs::copy_options::recursive);
        fs::copy_file(kTestBuildProgram, copy / L"velmo_preview.exe", fs::copy_options::overwrite_existing);
        fs::copy_file(kStandInLoader, copy / L"WebView2Loader.dll", fs::copy_options::overwrite_existing);
        const fs::path boxes = copy / L"boxes.txt";
        SetEnvironmentVariableW(L"VELMO_TEST_FAKE_VIDEO", L"1");
        SetEnvironmentVariableW(L"VELMO_MESSAGE_BOX_CAPTURE", boxes.c_str());
        const Launched program = start_program(L"\"" + (copy / L"velmo_preview.exe").wstring() + L"\" --no-iproxy");
        SetEnvironmentVariableW(L"VELMO_TEST_FAKE_VIDEO", nullptr);
        SetEnvironmentVariableW(L"VELMO_MESSAGE_BOX_CAPTURE", nullptr);
        HWND window = nullptr;
        for (int i = 0; i < 600 && window == nullptr && WaitForSingleObject(program.process.get(), 0) == WAIT_TIMEOUT; ++i) {
            window = FindWindowW(L"VelmoReceiverWindow", nullptr);
            if (window == nullptr) Sleep(100);
        }
        ASSERT_NE(window, nullptr) << read_file(boxes);
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(wait_exit(program, 60000), 0u) << read_file(boxes);
        fs::remove_all(copy);
    }
    EXPECT_EQ(wait_exit(start_program(L"\"" + (kInstallDir / L"velmo_preview.exe").wstring() +
                                      L"\" --register-virtual-camera-source"),
                        60000),
              0u);
    const std::wstring registered = registered_source();
    EXPECT_NE(registered.find(L"\\Velmo\\VirtualCamera\\versions\\"), std::wstring::npos) << utf8_from_wide(registered);
    EXPECT_EQ(read_file(registered), read_file(kBuiltSource));
}

// On Windows 11 (this prefix says 22631) the installer registers the camera's source itself,
// from the secured folder, so that the first camera start needs no prompt; the silent paths
// unpack no plug-in on the way.
TEST_F(Installer, OnWindows11TheInstallRegistersTheSourceAndNothingIsUnpacked) {
    const test::Launched installing =
        start_program(L"\"" + kInstaller.wstring() + L"\" /S /D=" + kInstallDir.wstring());
    const auto unpacked_installing = plug_ins_unpacked_while(installing);
    const DWORD installed = wait_exit(installing, 120000);
    ASSERT_EQ(installed, 0u);
    EXPECT_EQ(unpacked_installing, std::vector<std::wstring>{}) << "a plug-in on the silent install";
    const std::wstring registered = registered_source();
    EXPECT_NE(registered.find(L"\\Velmo\\VirtualCamera\\versions\\"), std::wstring::npos) << utf8_from_wide(registered);
    EXPECT_TRUE(read_file(registered) == read_file(kBuiltSource)) << "the installed build's DLL is registered";

    MessageBoxCloser closer(kRemovalCaption);
    const test::Launched removing = start_program(uninstall_value(L"QuietUninstallString"));
    const auto unpacked_removing = plug_ins_unpacked_while(removing);
    EXPECT_EQ(wait_exit(removing, 120000), 0u);
    EXPECT_EQ(unpacked_removing, std::vector<std::wstring>{}) << "a plug-in on the silent uninstall";
    EXPECT_EQ(registered_source(), L"");
    EXPECT_FALSE(uninstall_entry_exists());
}

// A folder that holds what Setup did not install (a planted DLL beside where the program will
// be, which the elevated uninstaller would load) is refused before anything is written.
TEST_F(Installer, AFolderWithFilesThatAreNotVelmosIsRefused) {
    for (const fs::path& planted : {fs::path(L"version.dll"), fs::path(L"ui") / L"extra.js"}) {
        SCOPED_TRACE(planted.string());
        std::error_code ignored;
        fs::remove_all(kInstallDir, ignored);
        fs::create_directories((kInstallDir / planted).parent_path());
        { std::ofstream(kInstallDir / planted) << "not Velmo's"; }
        EXPECT_EQ(install(kInstaller), 2u);
        EXPECT_FALSE(fs::exists(kInstallDir / L"velmo_preview.exe")) << "nothing was installed";
        EXPECT_FALSE(uninstall_entry_exists());
        const auto noted = notes();
        ASSERT_EQ(noted.size(), 1u);
        EXPECT_NE(noted[0].find("holds " + planted.string() + ", which Setup did not install"), std::string::npos)
            << noted[0];
    }
    std::error_code ignored;
    fs::remove_all(kInstallDir, ignored);
    // Velmo's own files are no reason to refuse: an install over an install goes through.
    ASSERT_EQ(install(kInstaller), 0u);
    ASSERT_EQ(install(kInstaller), 0u);
}

// A camera registration the program cannot remove (a stand-in that ends with 5): a silent
// uninstall keeps the files and the entry, so that the camera can still be removed, and says
// why in its exit code and its notes.
TEST_F(Installer, ASilentUninstallKeepsEverythingWhenTheCameraCannotBeRemoved) {
    ASSERT_EQ(install(kInstaller), 0u);
    fs::copy_file(kExitingStandIn, kInstallDir / L"velmo_preview.exe", fs::copy_options::overwrite_existing);
    SetEnvironmentVariableW(L"FAKE_IDEVICE_EXIT", L"5");
    const auto boxes = uninstall(2);
    SetEnvironmentVariableW(L"FAKE_IDEVICE_EXIT", nullptr);
    EXPECT_EQ(boxes, std::vector<std::string>{});
    EXPECT_TRUE(uninstall_entry_exists());
    EXPECT_TRUE(fs::exists(kInstallDir / L"uninstall.exe"));
    EXPECT_TRUE(fs::exists(kInstallDir / L"VelmoVirtualCameraSource.dll"));
    const auto noted = notes();
    ASSERT_EQ(noted.size(), 2u);
    EXPECT_NE(noted[0].find("ended with code 5"), std::string::npos) << noted[0];
    EXPECT_EQ(noted[1], texts()["TEXT_UNREGISTER_KEPT"]);
    // The real program back: the next uninstall goes through.
    fs::copy_file(kBuiltProgram, kInstallDir / L"velmo_preview.exe", fs::copy_options::overwrite_existing);
    uninstall();
}

// This prefix says Windows 11: each install registers its own build's source, an upgrade too.
TEST_F(Installer, UpgradeReplacesTheFilesAndRegistersTheNewSource) {
    ASSERT_EQ(install(kOlderInstaller), 0u);
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"0.0.1");
    const std::wstring older = registered_source();
    ASSERT_NE(older, L"") << "the older installer registered its source";
    ASSERT_NE(read_file(older), read_file(kBuiltSource)) << "the older build's DLL differs";

    ASSERT_EQ(install(kInstaller), 0u);
    EXPECT_EQ(uninstall_value(L"DisplayVersion"), L"" VELMO_VERSION);
    for (const auto& [name, built] : kInstalledFiles) {
        EXPECT_TRUE(read_file(kInstallDir / name) == read_file(built)) << utf8_from_wide(name) << " differs";
    }
    const std::wstring newer = registered_source();
    EXPECT_NE(newer, older);
    EXPECT_TRUE(read_file(newer) == read_file(kBuiltSource)) << "the published copy differs from the shipped DLL";
}

TEST_F(Installer, SilentUninstallRemovesEverythingButTheUsersLogs) {
    ASSERT_EQ(install(kInstaller), 0u);
    const fs::path program = kInstallDir / L"velmo_preview.exe";
    ASSERT_EQ(wait_exit(start_program(L"\"" + program.wstring() + L"\" --register-virtual-camera-source"), 60000), 0u);
    const std::wstring registered = registered_source();
    ASSERT_TRUE(fs::exists(registered));
    wchar_t local[MAX_PATH] = {};
    GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    const fs::path log = fs::path(local) / L"Velmo" / L"logs" / L"velmo-preview.jsonl";
    ASSERT_TRUE(fs::exists(log)) << "the program's runs logged";
    const fs::path spare = fs::temp_directory_path() / L"velmo-spare-uninstall.exe";
    fs::copy_file(kInstallDir / L"uninstall.exe", spare, fs::copy_options::overwrite_existing);

    EXPECT_EQ(uninstall(), std::vector<std::string>{}) << "a silent uninstall waited for a click";
    EXPECT_EQ(registered_source(), L"");
    // (The published copy stays: Wine reads every owner as the user's, and the removal deletes
    // nothing in a tree it cannot trust; source_installation_tests shows the deletion.)
    EXPECT_FALSE(fs::exists(kInstallDir));
    EXPECT_FALSE(fs::exists(kShortcut));
    EXPECT_FALSE(uninstall_entry_exists());
    EXPECT_TRUE(fs::exists(log));

    // An uninstaller run again over nothing: no harm, nothing made.
    EXPECT_EQ(wait_exit(start_program(L"\"" + spare.wstring() + L"\" /S _?=" + kInstallDir.wstring()), 60000), 0u);
    EXPECT_FALSE(fs::exists(kInstallDir / L"velmo_preview.exe"));
    EXPECT_FALSE(uninstall_entry_exists());
    fs::remove(spare);
    fs::remove(kInstallDir);
}

}  // namespace
}  // namespace velmo::windows
