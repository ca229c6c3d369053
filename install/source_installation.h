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
#include "install/install_rules.h"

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

// The security calls on the install folder, each through a handle. Tests record them: Wine keeps
// no owner or DACL for a file (every one reads as the same user's).
class FolderSecurity {
public:
    virtual ~FolderSecurity() = default;
    // SYSTEM or Administrators own it.
    virtual bool owner_trusted(HANDLE folder) = 0;
    // Owner and protected DACL (ProgramData\Velmo itself); a Win32 error.
    virtual DWORD set_protected(HANDLE object, PSID owner, PACL dacl) = 0;
    // Owner and the inherited entries alone (everything below); a Win32 error.
    virtual DWORD set_inherited(HANDLE object, PSID owner) = 0;
};
// GetSecurityInfo and SetSecurityInfo.
FolderSecurity& platform_folder_security();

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

// Not a directory and not a reparse point (no link or mount point is ever followed).
bool is_regular_file(const std::wstring& path);
bool files_identical(const std::wstring& a, const std::wstring& b);
bool sha256_file_hex(const std::wstring& path, std::string& hex, std::string& error);

// ProgramData\Velmo and everything below: owner Administrators, a protected DACL giving SYSTEM
// and Administrators full control and LocalService and Users read and execute, so that no
// standard user can swap a DLL that the elevated helper and Frame Server load. A missing folder
// is created with that descriptor. One that is there is adopted only when SYSTEM or
// Administrators own it (read through its handle); anything else there (a folder any user may
// have made first, a link, a file) is renamed aside, logged, and the folder made anew. Every
// change is made through a handle that refuses links.
bool secure_install_folder(const std::wstring& install_root, StructuredLog& log, FolderSecurity& security,
                           std::string& error);

// The InProcServer32 default value of the source CLSID (HKLM, 64-bit view), or empty.
std::wstring read_registered_dll();
bool probe_registration(const InstallContext& context, RegistrationProbe& probe, std::string& error);
void log_registration_probe(StructuredLog& log, const RegistrationProbe& probe);

// Reads the staged DLL whole (the platform's refuses a link); tests substitute one whose reads
// differ, to show that what is published is what was hashed.
using StagedRead = std::function<bool(const std::wstring& path, std::vector<std::uint8_t>& bytes, std::string& error)>;

// Creates the version folder, runs before_copy (the camera's removal), then copies the staged
// DLL in under a temporary name and renames it into place; an identical target is kept. The
// staged file is read once: the bytes hashed are the bytes written. filetime names the folder;
// 0 takes the current time.
bool publish_versioned_copy(RegistrationProbe& probe, StructuredLog& log,
                            const std::function<void()>& before_copy, std::string& error,
                            std::uint64_t filetime = 0, FolderSecurity* security = nullptr,
                            const StagedRead& read = nullptr);
// reboot_deletes: how many more copies in use this run may schedule for the reboot (null: no limit);
// a copy beyond it is left, and logged, for the next run.
void retire_source_dll(const std::wstring& path, const std::wstring& keep, const std::wstring& install_root,
                       StructuredLog& log, int* reboot_deletes = nullptr);
void cleanup_retired_sources(const std::wstring& install_root, const std::wstring& keep,
                             const std::wstring& extra, StructuredLog& log);

HRESULT call_dll_register_server(const std::wstring& path);
HRESULT delete_source_clsid_key();
HRESULT remove_virtual_camera_before_update(StructuredLog& log);
void log_registration_step(StructuredLog& log, const char* step, const char* status, HRESULT hr);

// The receiver's start sequence: good, or registered by the elevated helper and probed again.
bool ensure_source_registered(StructuredLog& log, const InstallContext& context, std::string& error);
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
