// Installing the virtual camera's media source for Camera Frame Server: every start probes the
// machine-wide registration; only when it does not name a byte-identical, content-versioned
// copy of the DLL shipped beside the receiver does the receiver run itself elevated once to
// publish a new copy under ProgramData, swap the registration and retire the old copies. The
// removal mode takes the camera, the registration and every copy away again.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"
#include "install/install_files.h"
#include "install/install_folder.h"
#include "install/install_rules.h"
#include "install/source_record.h"
#include "install/source_retirement.h"
#include "install/version_publisher.h"

namespace velmo::windows {

using install::RegistrationProbe;

// What the elevated start returned: a process to wait for, or the Win32 error.
struct ElevatedLaunch {
    DWORD error = 0;
    UniqueHandle process;
};
using ElevatedLauncher =
    std::function<ElevatedLaunch(const std::wstring& executable, const std::wstring& parameters)>;
// ShellExecuteExW "runas", hidden, with the process handle.
ElevatedLaunch launch_elevated(const std::wstring& executable, const std::wstring& parameters);

// Where the installation works and what it may ask of the process. Empty paths are resolved
// from the process (the running exe; ProgramData\Velmo\VirtualCamera); tests give scratch ones.
struct InstallContext {
    std::wstring executable;
    std::wstring install_root;
    std::function<bool()> elevated;  // null: the process token
    ElevatedLauncher launcher;       // null: launch_elevated
    HANDLE cancel = nullptr;         // set when the receiver closes: the wait for the helper ends
    FolderSecurity* security = nullptr;  // null: platform_folder_security
};

bool resolve_executable_path(std::wstring& path, std::string& error);
bool resolve_install_root(std::wstring& root, std::string& error);
bool is_process_elevated();

// root, or the same folder inside the fallback folder a registration recorded beside its
// ProgramData\Velmo.
std::wstring effective_install_root(const std::wstring& root);

// The InProcServer32 default value of the source CLSID (HKLM, 64-bit view), or empty.
std::wstring read_registered_dll();
bool probe_registration(const InstallContext& context, RegistrationProbe& probe, std::string& error);
void log_registration_probe(StructuredLog& log, const RegistrationProbe& probe);

HRESULT call_dll_register_server(const std::wstring& path);
HRESULT delete_source_clsid_key();
HRESULT remove_virtual_camera_before_update(StructuredLog& log);
void log_registration_step(StructuredLog& log, const char* step, const char* status, HRESULT hr);

// The receiver's start sequence: good, or registered by the elevated helper and probed again.
bool ensure_source_registered(StructuredLog& log, const InstallContext& context, std::string& error);
// Refuses, before any prompt, when the program's folder or the staged DLL beside it can be
// changed by someone who is not an administrator (read through handles; the text says what to do).
bool request_elevated_registration(StructuredLog& log, const InstallContext& context, std::string& error);

// The elevated helper's work.
bool install_and_register_source(StructuredLog& log, const InstallContext& context, std::string& error);
bool uninstall_source(StructuredLog& log, const InstallContext& context, std::string& error);

// The one-shot modes: the exit code, and the text for the entry point's box. routine is the
// mode's work (replaceable so that tests can make it throw).
using InstallRoutine = std::function<bool(StructuredLog&, const InstallContext&, std::string&)>;
int run_elevated_registration(StructuredLog& log, const InstallContext& context, std::string& text,
                              const InstallRoutine& routine = install_and_register_source);
int run_elevated_removal(StructuredLog& log, const InstallContext& context, std::string& text,
                         const InstallRoutine& routine = uninstall_source);

}  // namespace velmo::windows
