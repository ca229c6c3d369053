// velmo_preview.exe: decides the launch mode, brings the receiver up in a fixed order on the
// UI thread (a single-threaded COM apartment), runs the message loop and takes it down again.
#include <windows.h>

#include <commctrl.h>
#include <mfapi.h>
#include <shellapi.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/crash_handler.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/receiver_options.h"
#include "app/test_hooks.h"
#include "app/single_instance.h"
#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"
#include "diagnostics/utf16.h"
#include "install/no_follow.h"
#include "install/source_installation.h"
#include "velmo_version.h"  // generated

namespace velmo::windows {

namespace {

// The process's arguments after the program name; nothing when the line cannot be split.
std::optional<std::vector<std::u16string>> command_line_arguments() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return std::nullopt;
    const UniqueLocalMemory<wchar_t*> owned(argv);
    std::vector<std::u16string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(u16_from_wide(argv[i]));
    return arguments;
}

std::optional<std::u16string> executable_directory(std::string& error) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length == buffer.size()) {
        error = "Could not resolve the velmo_preview.exe directory.";
        return std::nullopt;
    }
    return app::parent_directory(u16_from_wide(std::wstring_view(buffer.data(), length)));
}

std::optional<app::ReceiverOptions> parse_options(std::string& error, bool& help) {
    help = false;
    const auto arguments = command_line_arguments();
    if (!arguments) {
        error = "Could not parse the command line.";
        return std::nullopt;
    }
    const auto directory = executable_directory(error);
    if (!directory) return std::nullopt;
    return app::parse_option_list(*arguments, *directory, help, error);
}

// The camera's platform with the program's installation of the source behind it.
class InstalledCameraPlatform final : public VirtualCameraPlatform {
public:
    bool ensure_source_registered(StructuredLog& log, HANDLE cancel, std::string& error) override {
        InstallContext context;
        context.cancel = cancel;
        return windows::ensure_source_registered(log, context, error);
    }
};

// The first record of every run: which build wrote what follows, and in which mode.
void log_start(StructuredLog& log, std::string_view mode) {
    log.write("info", "velmo_started", {{"version", VELMO_VERSION}, {"mode", mode}});
}

// The elevated helper's modes: the removal always says how it ended, the registration only
// when it failed (the receiver that started it reads the exit code); quiet, neither does.
int run_one_shot_mode(app::LaunchMode mode, bool quiet) {
    const auto location = default_log_location();
    DWORD log_error = ERROR_SUCCESS;
    StructuredLog log(location ? location->file : std::filesystem::path(),
                      location ? open_elevated_log(*location, log_error) : UniqueHandle());
    log_start(log, mode == app::LaunchMode::unregister_source ? "unregister_virtual_camera_source"
                                                              : "register_virtual_camera_source");
    if (location && !log.has_file()) {
        log.write("warning", "log_file_refused", {{"path", utf8_from_wide(location->file.wstring())},
                                                  {"error", win32_error_message(log_error)}});
    }
    std::string text;
    if (mode == app::LaunchMode::unregister_source) {
        const int code = run_elevated_removal(log, InstallContext{}, text);
        const bool failed = code != 0 && code != install::kExitNothingRegistered;
        if (!quiet)
            show_message_box(nullptr, text, "Velmo virtual-camera removal", failed ? MB_ICONERROR : MB_ICONINFORMATION);
        return code;
    }
    const int code = run_elevated_registration(log, InstallContext{}, text);
    if (code != 0 && !quiet) show_message_box(nullptr, text, "Velmo virtual-camera registration", MB_ICONERROR);
    return code;
}

// A start-up failure: its record first ("startup_failed", in a log of its own while the run's
// is not open yet), then its box, then its exit code.
int startup_failure(StructuredLog* log, HWND owner, std::string_view stage, const std::string& text,
                    const char* caption, int exit_code, const std::string& box_text = {}) {
    std::optional<StructuredLog> early;
    if (log == nullptr) log = &early.emplace();
    log->write("error", "startup_failed",
               {{"exit_code", std::to_string(exit_code)}, {"stage", stage}, {"text", text}});
    show_message_box(owner, box_text.empty() ? text : box_text, caption, MB_ICONERROR);
    return exit_code;
}

// Media Foundation is shut down before COM, and only if it started.
struct PlatformScope {
    bool com = false;
    bool media_foundation = false;
    ~PlatformScope() {
        if (media_foundation) MFShutdown();
        if (com) CoUninitialize();
    }
};

// The windows and what lives in them, in order: the window classes, the main window with its
// preview child, the renderer, the virtual camera and the control page. The exit code of the
// step that failed (its box shown), or nothing.
std::optional<int> create_window_and_parts(HINSTANCE instance, AppState& state, HWND& main) {
    StructuredLog* log = &*state.log;
    if (!register_window_classes(instance, state)) {
        return startup_failure(log, nullptr, "window_class", "Window registration failed.", "Velmo",
                               app::kExitWindowClass);
    }
    main = create_main_window(instance, state);
    if (main == nullptr) {
        return startup_failure(log, nullptr, "window", "Window creation failed.", "Velmo", app::kExitWindowCreation);
    }
    std::string error;
    // The renderer cannot present without its child window.
    state.renderer = std::make_unique<PreviewRenderer>(*state.log, renderer_platform());
    if (state.preview_window == nullptr) {
        error = "Preview window creation failed. " + win32_error_message(GetLastError());
    }
    if (state.preview_window == nullptr || !state.renderer->initialize(state.preview_window, error)) {
        // The GPU's own failures get what they mean for the user; a missing window is ours.
        const int code = startup_failure(log, main, "renderer", error, "Velmo D3D11", app::kExitRenderer,
                                         state.preview_window != nullptr ? app::renderer_failure_text(error)
                                                                         : std::string());
        DestroyWindow(main);
        return code;
    }

    // The virtual camera copies decoded pictures on the device they are decoded on.
    state.camera = std::make_unique<VirtualCameraController>(*state.log, state.renderer->device(),
                                                             std::make_unique<InstalledCameraPlatform>());

    state.ui = std::make_shared<WebViewUi>(*state.log, state.renderer.get(),
                                           [](HWND owner, const std::string& text) {
                                               show_message_box(owner, text, "Velmo WebView2", MB_ICONERROR);
                                           });
    const auto directory = executable_directory(error);
    if (!directory ||
        !state.ui->create(main, wide_from_u16(*directory) + L"\\ui\\velmo.html", state.camera.get(), error)) {
        const int code = startup_failure(log, main, "ui", error, "Velmo WebView2 UI", app::kExitUi);
        DestroyWindow(main);
        return code;
    }
    return std::nullopt;
}

// Until WM_QUIT: its parameter is the exit code.
int run_message_loop(StructuredLog& log) {
    MSG message{};
    int exit_code = app::kExitOk;
    for (;;) {
        const BOOL result = GetMessageW(&message, nullptr, 0, 0);
        if (result == 0) {
            exit_code = static_cast<int>(message.wParam);
            break;
        }
        if (result == -1) {
            // Only an invalid window or message pointer makes this happen; never report it as a
            // clean exit.
            log.write("error", "message_loop_failed", {{"error", win32_error_message(GetLastError())}});
            exit_code = app::kExitMessageLoop;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return exit_code;
}

int run_normal_mode(HINSTANCE instance, int show_command, InstanceGuard& guard) {
    std::string error;
    bool help = false;
    const auto options = parse_options(error, help);
    if (help) {
        show_message_box(nullptr, app::kHelpText, "Velmo", MB_ICONINFORMATION);
        return app::kExitOk;
    }
    if (!options) return startup_failure(nullptr, nullptr, "options", error, "Velmo arguments", app::kExitBadOptions);

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);

    PlatformScope platform;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return startup_failure(nullptr, nullptr, "com", "COM initialization failed.", "Velmo", app::kExitCom);
    }
    platform.com = true;
    if (FAILED(MFStartup(MF_VERSION, MFSTARTUP_FULL))) {
        return startup_failure(nullptr, nullptr, "media_foundation", "Media Foundation initialization failed.", "Velmo",
                               app::kExitMediaFoundation);
    }
    platform.media_foundation = true;

    // Declared after the platform scope: destroyed before Media Foundation and COM shut down.
    AppState state;
    state.log.emplace();
    log_start(*state.log, "receiver");
    state.options = *options;
    state.background_brush.reset(CreateSolidBrush(RGB(25, 26, 24)));
    state.preview_brush.reset(CreateSolidBrush(RGB(0, 0, 0)));
    state.last_status_tick_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();

    HWND main = nullptr;
    if (const auto failed = create_window_and_parts(instance, state, main)) return *failed;
    guard.publish_window(main);

    RECT client{};
    GetClientRect(main, &client);
    layout_preview(state, client.right - client.left, client.bottom - client.top);

    // A session that cannot start is not fatal: the window stays up and shows the error.
    state.session = std::make_unique<ReceiverSession>(*state.log, state.renderer.get(), state.camera.get(),
                                                      state.options);
    if (!state.session->initialize(error) || !state.session->start(error)) {
        state.log->write("error", "receiver_start_failed", {{"error", error}});
        state.ui->show_host_error(error);
    }

    ShowWindow(main, show_command);
    UpdateWindow(main);
    after_window_shown();
    SetTimer(main, kStatusTimerId, kStatusTimerMs, nullptr);
    publish_status(state);

    const int exit_code = run_message_loop(*state.log);
    // The brushes go with the state, then the UI, the session, the camera, the renderer and the
    // log; the platform scope ends last.
    return exit_code;
}

}  // namespace

}  // namespace velmo::windows

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
    using namespace velmo::windows;
    // A command line that cannot be split names no one-shot mode.
    const auto arguments = command_line_arguments();
    const velmo::app::LaunchMode mode =
        arguments ? velmo::app::select_launch_mode(*arguments) : velmo::app::LaunchMode::normal;
    if (mode != velmo::app::LaunchMode::normal)
        return run_one_shot_mode(mode, arguments && velmo::app::quiet_one_shot(*arguments));
    install_crash_handler();
    InstanceGuard guard;  // held until the receiver exits
    if (!guard.first()) return activate_running_instance();
    return run_normal_mode(instance, show_command, guard);
}
