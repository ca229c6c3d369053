#include "install/source_installation.h"

#include <aclapi.h>
#include <mfapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "diagnostics/error_text.h"
#include "install/install_files.h"
#include "install/no_follow.h"
#include "install/source_record.h"
#include "source/source_registry.h"
#include "vcam/virtual_camera_binder.h"

namespace velmo::windows {

namespace {

using install::join;
using install::kClsidText;
using install::kSourceDllName;

constexpr wchar_t kInProcServerKey[] =
    L"Software\\Classes\\CLSID\\{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}\\InProcServer32";
constexpr wchar_t kRegisterArgument[] = L"--register-virtual-camera-source";
constexpr DWORD kUnreadableExitCode = 31;

}  // namespace

ElevatedLaunch launch_elevated(const std::wstring& executable, const std::wstring& parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS asks for the process handle that the caller waits on, and NOASYNC makes the
    // call finish its launch work before it returns. Success can still come without a handle, so
    // callers must test launch.process as well as launch.error.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = executable.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    ElevatedLaunch launch;
    if (!ShellExecuteExW(&info)) {
        launch.error = GetLastError();
        return launch;
    }
    launch.process.reset(info.hProcess);
    return launch;
}

bool resolve_executable_path(std::wstring& path, std::string& error) {
    std::vector<wchar_t> buffer(32768);
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A path that does not fit is cut and reported with the full buffer size, so a length equal to
    // the size counts as failure, not as a result.
    if (length == 0 || length >= buffer.size()) {
        const DWORD code = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        error = "Could not resolve velmo_preview.exe (" + win32_error_message(code) + ").";
        return false;
    }
    path.assign(buffer.data(), length);
    return true;
}

bool resolve_install_root(std::wstring& root, std::string& error) {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &folder);
    // Takes ownership before the result is tested, because the memory must be freed whether or not
    // the call succeeded.
    const UniqueTaskMemory<wchar_t> owner(folder);
    if (FAILED(hr) || folder == nullptr) {
        error = "Could not resolve ProgramData for the virtual-camera source (" + hresult_hex(hr) + ").";
        return false;
    }
    root = join(join(folder, L"Velmo"), L"VirtualCamera");
    return true;
}

// A token that cannot be opened or queried counts as not elevated, so the caller asks for rights
// instead of assuming them.
bool is_process_elevated() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

// Empty stands for no key, no value, and a value of the wrong type or size; the log calls them all
// missing. The 64-bit view is named outright, so the answer does not depend on whether this
// process is 32-bit or 64-bit.
std::wstring read_registered_dll() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInProcServerKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, out_param(key)) !=
        ERROR_SUCCESS) {
        return {};
    }
    DWORD type = 0, size = 0;
    // The size bound comes before the allocation and is the same as the one
    // registered_path_from_value accepts.
    if (RegQueryValueExW(key.get(), nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > 65536)
        return {};
    std::vector<std::uint8_t> bytes(size);
    if (size > 0 &&
        RegQueryValueExW(key.get(), nullptr, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS)
        return {};
    // The second query may return less than the first announced, and the text must not include the
    // unused tail. A value that grew in between fails that query and counts as missing.
    bytes.resize(size);
    return install::registered_path_from_value(type, bytes);
}

std::wstring effective_install_root(const std::wstring& root) {
    // Only a folder of the fallback's own form, right beside the usual one, is believed.
    const std::wstring recorded = read_install_folder();
    if (recorded.empty() || !install::is_fallback_folder(parent_folder(root), recorded)) return root;
    return join(recorded, install::file_name(root));
}

bool probe_registration(const InstallContext& context, RegistrationProbe& probe, std::string& error) {
    probe = RegistrationProbe{};
    std::wstring executable = context.executable, root = context.install_root;
    if (executable.empty() && !resolve_executable_path(executable, error)) return false;
    if (root.empty() && !resolve_install_root(root, error)) return false;
    root = effective_install_root(root);
    probe.elevated = context.elevated ? context.elevated() : is_process_elevated();
    probe.staged_dll = join(parent_folder(executable), kSourceDllName);
    probe.install_root = root;
    if (!sha256_file_hex(probe.staged_dll, probe.content_version, error)) return false;
    probe.registered_dll = read_registered_dll();
    install::classify_registration(probe);
    probe.present = is_regular_file(probe.installed_dll);
    probe.identical = probe.present && files_identical(probe.installed_dll, probe.staged_dll);
    return true;
}

void log_registration_probe(StructuredLog& log, const RegistrationProbe& probe) {
    // The log's "registered" field is this overall verdict, not probe.registered: a CLSID that
    // names a different DLL is logged as false.
    const bool good = install::registration_good(probe);
    write_owned(
        log, good ? "info" : "warning", "virtual_camera_registration_probe",
        {{"clsid", kClsidText},
         {"staged_dll", utf8_from_wide(probe.staged_dll)},
         {"install_root", utf8_from_wide(probe.install_root)},
         {"content_version", probe.content_version},
         {"installed_dll", utf8_from_wide(probe.installed_dll)},
         {"registered_dll", probe.registered_dll.empty() ? "missing" : utf8_from_wide(probe.registered_dll)},
         {"registered", good ? "true" : "false"},
         {"elevated", probe.elevated ? "true" : "false"}});
}

HRESULT call_dll_register_server(const std::wstring& path) {
    // The search flags take the DLL's dependencies from its own folder and the default
    // directories, leaving out the current directory and PATH. They need path to be fully
    // qualified.
    const UniqueLibrary module(LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    if (!module) return HRESULT_FROM_WIN32(GetLastError());
    using RegisterServer = HRESULT(STDAPICALLTYPE*)();
    const auto entry = reinterpret_cast<RegisterServer>(
        reinterpret_cast<void*>(GetProcAddress(module.get(), "DllRegisterServer")));
    // A missing entry point must come back as a failure even if no error code was set, so a fixed
    // negative HRESULT is returned then.
    if (entry == nullptr) {
        const DWORD code = GetLastError();
        return code != 0 ? HRESULT_FROM_WIN32(code) : static_cast<HRESULT>(0x8007007F);
    }
    // module stays loaded until the function returns, so the DLL's code is still mapped while
    // entry runs.
    return entry();
}

HRESULT delete_source_clsid_key() {
    return source::unregister_server();
}

void log_registration_step(StructuredLog& log, const char* step, const char* status, HRESULT hr) {
    // The sign of hr picks the level: S_FALSE is a success code and is logged as info.
    log.write(hr < 0 ? "error" : "info", "virtual_camera_registration_step",
              {{"step", step}, {"status", status}, {"hresult", hresult_hex(hr)}});
}

// Best effort: the result is logged and returned, and the installation goes on whatever it is,
// while uninstall_source lets it choose the level of its log entry. COM and Media Foundation are
// started for this call alone and closed in reverse order.
HRESULT remove_virtual_camera_before_update(StructuredLog& log) {
    // S_FALSE, meaning COM was initialized on this thread before, is a success too and needs its
    // own CoUninitialize. A thread already in another apartment type fails here, and nothing is
    // removed.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) {
        write_owned(log, "warning", "virtual_camera_remove_before_source_update",
                    {{"stage", "CoInitializeEx"}, {"hresult", hresult_hex(com)}});
        return com;
    }
    // Steps that are not reached keep S_OK, so the log shows 0 for them; the result below
    // therefore looks at the start-up and creation first.
    HRESULT create = S_OK, removed = S_OK, shutdown = S_OK, mf_shutdown = S_OK;
    const HRESULT started = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (SUCCEEDED(started)) {
        Microsoft::WRL::ComPtr<IMFVirtualCamera> camera;
        create = create_velmo_virtual_camera(system_virtual_camera_functions(), camera);
        if (camera) {
            removed = camera->Remove();
            shutdown = camera->Shutdown();
            log_registration_step(log, "virtual_camera_release", "begin", S_OK);
            // The last reference has to go before MFShutdown, since the camera belongs to Media
            // Foundation. The log steps around it show where a hang or crash happened.
            camera.Reset();
            log_registration_step(log, "virtual_camera_release", "complete", S_OK);
        }
        mf_shutdown = MFShutdown();
        log_registration_step(log, "media_foundation_shutdown",
                              SUCCEEDED(mf_shutdown) ? "complete" : "failed", mf_shutdown);
    }
    CoUninitialize();
    // A failed start-up or creation counts as the removal's result.
    const HRESULT result = FAILED(started) ? started : FAILED(create) ? create : removed;
    write_owned(log, result < 0 ? "warning" : "info", "virtual_camera_remove_before_source_update",
                {{"create_hresult", hresult_hex(FAILED(started) ? started : create)},
                 {"remove_hresult", hresult_hex(removed)},
                 {"shutdown_hresult", hresult_hex(shutdown)},
                 {"camera_released_before_mf_shutdown", "true"},
                 {"mf_shutdown_hresult", hresult_hex(mf_shutdown)},
                 {"result", result < 0 ? "best_effort_failed" : "removed"}});
    return result;
}

namespace {

bool staged_location_trusted(const std::wstring& executable, FolderSecurity& security, std::string& error) {
    // Read through handles that refuse links: the folder and file asked about are the ones read.
    const std::wstring folder = parent_folder(executable);
    for (const std::wstring& path : {folder, join(folder, kSourceDllName)}) {
        const NoFollowHandle object = open_no_follow(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        install::ObjectSecurity read;
        if (!object.handle || !security.read_security(object.handle.get(), read) ||
            install::changeable_by_non_admins(read)) {
            error = install::staged_location_text(utf8_from_wide(path));
            return false;
        }
    }
    return true;
}

}  // namespace

bool request_elevated_registration(StructuredLog& log, const InstallContext& context, std::string& error) {
    std::wstring executable = context.executable;
    if (executable.empty() && !resolve_executable_path(executable, error)) return false;
    // Elevated, the helper runs whatever sits in this folder: only when nobody else can put it there.
    if (!staged_location_trusted(executable, context.security ? *context.security : platform_folder_security(),
                                 error)) {
        write_owned(log, "error", "virtual_camera_registration_location_refused",
                    {{"executable", utf8_from_wide(executable)}, {"error", error}});
        return false;
    }
    write_owned(log, "info", "virtual_camera_registration_elevation_requested",
                {{"clsid", kClsidText}, {"executable", utf8_from_wide(executable)}});
    const ElevatedLaunch launch = context.launcher ? context.launcher(executable, kRegisterArgument)
                                                   : launch_elevated(executable, kRegisterArgument);
    if (launch.error == ERROR_CANCELLED) {
        error = install::kCancelledText;
        return false;
    }
    if (launch.error != 0) {
        error = "Could not start the elevated virtual-camera registration (" +
                win32_error_message(launch.error) + ").";
        return false;
    }
    if (!launch.process) {
        error = install::kNoProcessHandleText;
        return false;
    }
    // No time limit, but the receiver's closing ends the wait; the helper then finishes alone.
    const HANDLE waits[] = {launch.process.get(), context.cancel};
    const DWORD woke = WaitForMultipleObjects(context.cancel != nullptr ? 2 : 1, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) {
        error = install::kStopWaitingText;
        return false;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(launch.process.get(), &code)) code = kUnreadableExitCode;
    if (code == 0) return true;
    error = install::elevated_exit_text(code);
    return false;
}

// Returns at once, without a prompt, when the registration is already good. The helper's exit code
// 0 is not enough: the state is probed again from this process, and only a good second probe gives
// success.
bool ensure_source_registered(StructuredLog& log, const InstallContext& context, std::string& error) {
    RegistrationProbe probe;
    if (!probe_registration(context, probe, error)) return false;
    log_registration_probe(log, probe);
    if (install::registration_good(probe)) return true;
    if (!request_elevated_registration(log, context, error)) return false;
    if (!probe_registration(context, probe, error)) return false;
    log_registration_probe(log, probe);
    if (install::registration_good(probe)) return true;
    error = install::kStillNotRegisteredText;
    return false;
}

namespace {

void record_copies(StructuredLog& log, const std::vector<std::wstring>& copies) {
    const long code = write_published_copies(copies);
    if (code != ERROR_SUCCESS)
        write_owned(log, "warning", "virtual_camera_source_record_failed",
                    {{"error", win32_error_message(static_cast<DWORD>(code))}});
}

std::vector<std::wstring> still_present(std::vector<std::wstring> copies) {
    std::erase_if(copies, [](const std::wstring& copy) { return !is_regular_file(copy); });
    return copies;
}

bool install_folder_present(const std::wstring& install_root) {
    return GetFileAttributesW(parent_folder(install_root).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ProgramData\Velmo is a folder, no link, owned by SYSTEM or Administrators.
bool install_folder_trusted(const std::wstring& install_root, FolderSecurity& security) {
    const NoFollowHandle folder =
        open_no_follow(parent_folder(install_root), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    return folder.handle && folder.directory && security.owner_trusted(folder.handle.get());
}

}  // namespace

bool install_and_register_source(StructuredLog& log, const InstallContext& context, std::string& error) {
    RegistrationProbe first;
    if (!probe_registration(context, first, error)) return false;
    log_registration_probe(log, first);
    if (!first.elevated) {
        error = install::kRegistrationNeedsAdminText;
        return false;
    }
    log_registration_step(log, "install_begin", "running", S_OK);
    if (!is_regular_file(first.staged_dll)) {
        error = "The staged media-source DLL is missing: " + utf8_from_wide(first.staged_dll);
        return false;
    }
    RegistrationProbe target = first;
    const auto before_copy = [&] {
        remove_virtual_camera_before_update(log);
        write_owned(log, "info", "virtual_camera_source_shadow_target",
                    {{"content_version", target.content_version},
                     {"dll_path", utf8_from_wide(target.installed_dll)},
                     {"immutable", "true"}});
    };
    // Held, unchangeable, until DllRegisterServer has returned.
    PublishedCopy held;
    if (!publish_versioned_copy(target, log, before_copy, held, error, {0, 0, context.security, nullptr}))
        return false;
    // A folder of our own made beside a ProgramData\Velmo that could not be set aside: every
    // later run, and Frame Server's registration, go there.
    if (!install::paths_equal(target.install_root, first.install_root)) {
        const long recorded = write_install_folder(parent_folder(target.install_root));
        if (recorded != ERROR_SUCCESS) {
            error = directory_text(parent_folder(target.install_root),
                                   "could not be recorded: " + win32_error_message(static_cast<DWORD>(recorded)));
            return false;
        }
    }
    log_registration_step(log, "shadow_copy_publish", "complete", S_OK);

    const HRESULT unregistered = delete_source_clsid_key();
    if (FAILED(unregistered)) {
        error = "Could not unregister the previous virtual-camera source CLSID (" +
                hresult_hex(unregistered) + ").";
        return false;
    }
    log_registration_step(log, "previous_clsid_unregister", "complete", unregistered);
    const HRESULT registered = call_dll_register_server(target.installed_dll);
    held = PublishedCopy{};
    if (FAILED(registered)) {
        // The old registration is written back as data: running the old DLL's own code
        // elevated, from wherever it lies, is what an attacker would want.
        const HRESULT rollback =
            first.registered_dll.empty() ? S_FALSE : source::register_server_at(first.registered_dll);
        error = "DllRegisterServer failed (" + hresult_hex(registered) +
                "). Previous registration rollback: " + hresult_hex(rollback) + ".";
        return false;
    }
    log_registration_step(log, "new_clsid_register", "complete", registered);

    RegistrationProbe after;
    if (!probe_registration(context, after, error)) return false;
    log_registration_probe(log, after);
    if (!install::registration_good(after)) {
        error = install::kNotResolvedAfterRegisterText;
        return false;
    }
    const std::vector<std::wstring> recorded = install::record_published_copy(read_published_copies(), after.installed_dll);
    record_copies(log, recorded);
    cleanup_retired_sources(first.install_root, after.installed_dll, first.registered_dll, recorded, log);
    record_copies(log, still_present(recorded));
    log_registration_step(log, "retired_source_cleanup", "complete", S_OK);
    write_owned(log, "info", "virtual_camera_source_registered",
                {{"clsid", kClsidText},
                 {"dll_path", utf8_from_wide(after.installed_dll)},
                 {"registry_hive", "HKLM"},
                 {"registry_view", "64-bit"},
                 {"threading_model", "Both"},
                 {"install_strategy", "sha256_shadow_copy"},
                 {"content_version", after.content_version},
                 {"elevated", "true"}});
    return true;
}

bool uninstall_source(StructuredLog& log, const InstallContext& context, std::string& error) {
    if (!(context.elevated ? context.elevated() : is_process_elevated())) {
        error = install::kRemovalNeedsAdminText;
        return false;
    }
    std::wstring root = context.install_root;
    if (root.empty() && !resolve_install_root(root, error)) return false;
    root = effective_install_root(root);
    const std::wstring registered = read_registered_dll();
    const HRESULT removed = remove_virtual_camera_before_update(log);
    const HRESULT deleted = delete_source_clsid_key();
    if (FAILED(deleted)) {
        error = "Could not unregister the virtual-camera source CLSID (" + hresult_hex(deleted) + ").";
        return false;
    }
    // Only in a tree that is the administrators' and has just been made theirs again: what a
    // user put there is set aside, never deleted or scheduled on their behalf.
    FolderSecurity& security = context.security ? *context.security : platform_folder_security();
    std::string unsecured;
    if (!install_folder_present(root)) {
        // Nothing of ours below a folder that is not there.
    } else if (!install_folder_trusted(root, security) || !secure_install_folder(root, log, security, unsecured)) {
        write_owned(log, "warning", "virtual_camera_source_retire_refused",
                    {{"dll_path", utf8_from_wide(parent_folder(root))},
                     {"reason", unsecured.empty() ? "the install folder is not the administrators'" : unsecured}});
    } else {
        const std::vector<std::wstring> recorded = read_published_copies();
        cleanup_retired_sources(root, L"", registered, recorded, log);
        record_copies(log, still_present(recorded));
    }
    // The next installation starts from the usual folder again.
    write_install_folder(L"");
    // Success either way; the text tells the one-shot mode that nothing of ours was there.
    if (registered.empty()) error = install::kNothingRegisteredText;
    write_owned(log, removed < 0 ? "warning" : "info", "virtual_camera_source_unregistered",
                {{"clsid", kClsidText},
                 {"remove_hresult", hresult_hex(removed)},
                 {"registered_dll", registered.empty() ? "missing" : utf8_from_wide(registered)},
                 {"locked_files", "scheduled_for_delete_at_reboot_when_needed"}});
    return true;
}

namespace {

// What differs between the two one-shot modes: log step names, texts and the exit code for an
// ordinary failure. The pointers are not owned, and both callers pass string constants.
struct OneShotNames {
    install::OneShotMode mode;
    const char* entry;
    const char* exit;
    const char* exception;
    const char* failure_event;
    const char* success_text;
    int failure_code;
};

int run_one_shot(StructuredLog& log, const InstallContext& context, std::string& text,
                 const InstallRoutine& routine, const OneShotNames& names) {
    log_registration_step(log, names.entry, "running", S_OK);
    try {
        std::string error;
        if (routine(log, context, error)) {
            log_registration_step(log, names.exit, "success", S_OK);
            // A removal with nothing to remove says so, and its own exit code.
            if (names.mode == install::OneShotMode::removal && error == install::kNothingRegisteredText) {
                text = error;
                return install::kExitNothingRegistered;
            }
            text = names.success_text;
            return 0;
        }
        write_owned(
            log, "error", names.failure_event,
            {{"clsid", kClsidText},
             {"elevated", (context.elevated ? context.elevated() : is_process_elevated()) ? "true" : "false"},
             {"error", error}});
        text = error;
        return names.failure_code;
    } catch (const std::exception& e) {
        text = install::exception_text(names.mode, e.what());
        log_registration_step(log, names.exception, "exception", static_cast<HRESULT>(0x80004005));
        return install::exception_exit_code(names.mode, true);
    } catch (...) {
        text = install::exception_text(names.mode, nullptr);
        log_registration_step(log, names.exception, "exception", static_cast<HRESULT>(0x80004005));
        return install::exception_exit_code(names.mode, false);
    }
}

}  // namespace

// The code returned here is what request_elevated_registration reads from the helper and hands to
// elevated_exit_text, so changing a value means changing both ends.
int run_elevated_registration(StructuredLog& log, const InstallContext& context, std::string& text,
                              const InstallRoutine& routine) {
    return run_one_shot(log, context, text, routine,
                        {install::OneShotMode::registration, "elevated_helper_entry", "elevated_helper_exit",
                         "elevated_helper_exception", "virtual_camera_source_registration_failed",
                         install::kRegisteredText, install::kExitRegistrationFailed});
}

// Same course as the registration, with its own names and codes, so the log and the exit code tell
// which mode failed.
int run_elevated_removal(StructuredLog& log, const InstallContext& context, std::string& text,
                         const InstallRoutine& routine) {
    return run_one_shot(
        log, context, text, routine,
        {install::OneShotMode::removal, "elevated_uninstall_helper_entry", "elevated_uninstall_helper_exit",
         "elevated_uninstall_helper_exception", "virtual_camera_source_unregistration_failed",
         install::kRemovedText, install::kExitRemovalFailed});
}

}  // namespace velmo::windows
