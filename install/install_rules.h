// The source installation's decisions without Windows: path normalization and comparison, the
// identity of a published copy, what a registry value may name, when a registration is good,
// which copies retire and how, and the texts and exit codes of the one-shot modes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::install {

inline constexpr wchar_t kSourceDllName[] = L"VelmoVirtualCameraSource.dll";
inline constexpr char kClsidText[] = "{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}";

// Forward slashes become backslashes, empty and "." segments go, ".." removes the segment
// before it but never the root (a drive "C:" or a UNC server and share); no trailing separator
// except after a bare drive. No file-system access.
std::wstring normalize_path(std::wstring_view path);
// Normalized, then ordinal and case-insensitive (ASCII letters fold).
bool paths_equal(std::wstring_view a, std::wstring_view b);
// Strictly below root: the normalized path begins with the normalized root and a separator.
bool path_inside(std::wstring_view path, std::wstring_view root);
// The last segment of the normalized path.
std::wstring file_name(std::wstring_view path);
// path + "\" + name, with one separator.
std::wstring join(std::wstring_view path, std::wstring_view name);

std::wstring versions_folder(std::wstring_view install_root);
// <versions>\<folder>\VelmoVirtualCameraSource.dll in any letter case, nothing deeper.
bool is_versioned_copy(std::wstring_view registered, std::wstring_view install_root);

// Lowercase hexadecimal, high nibble first.
std::string hex_text(std::span<const std::uint8_t> bytes);
// "<content version>-<FILETIME in decimal>-<process id in decimal>-<random part, 16 hex digits>":
// nobody can name the next folder before it is made.
std::wstring version_folder_name(std::string_view content_version, std::uint64_t filetime, std::uint32_t pid,
                                 std::uint64_t random_part);

// The InProcServer32 default value as COM reads it: REG_SZ or an unexpanded REG_EXPAND_SZ of
// an even 2 to 65536 bytes, cut at the first NUL. Anything else: empty.
inline constexpr std::uint32_t kRegSz = 1, kRegExpandSz = 2;
std::wstring registered_path_from_value(std::uint32_t type, std::span<const std::uint8_t> bytes);

struct RegistrationProbe {
    bool elevated = false;
    bool registered = false;
    bool versioned = false;
    bool present = false;
    bool identical = false;
    std::wstring staged_dll, install_root, installed_dll, registered_dll;
    std::string content_version;
};
// Registered, versioned, present and identical.
bool registration_good(const RegistrationProbe& probe);
// From what was read: registered, versioned and the installed copy to look at.
void classify_registration(RegistrationProbe& probe);

// The copies to retire, in order and without repeats: the old layout's copy at the root, the
// previously registered DLL, then the versioned copies found, only those exactly one level
// below versions (versions\<folder>\VelmoVirtualCameraSource.dll): nothing deeper is ours.
std::vector<std::wstring> retire_candidates(std::wstring_view install_root, std::wstring_view extra,
                                            const std::vector<std::wstring>& found);
// Whether to retire at all (not empty, not kept, inside the root: nothing else is deleted).
bool should_retire(std::wstring_view path, std::wstring_view keep, std::wstring_view install_root);
// Whether path is a version folder's copy: versions\<one folder>\VelmoVirtualCameraSource.dll.
bool is_version_copy(std::wstring_view install_root, std::wstring_view path);
// Where registrations record the copies they published (HKLM, 64-bit view, REG_MULTI_SZ): only
// a recorded copy, or the one the CLSID names, is ever scheduled for deletion at reboot.
inline constexpr wchar_t kSourceRecordKey[] = L"SOFTWARE\\Velmo\\VirtualCamera";
inline constexpr wchar_t kPublishedCopiesValue[] = L"PublishedCopies";
inline constexpr std::size_t kRecordedCopiesLimit = 16;
// When a user holds a ProgramData\\Velmo of their own open so that it cannot be set aside, the
// installation moves to a folder of its own beside it, "Velmo-<16 hex digits>", made exclusively,
// and records it here (REG_SZ, the folder) for every later run.
inline constexpr wchar_t kInstallFolderValue[] = L"InstallFolder";
std::wstring fallback_folder_name(std::uint64_t random_part);
// Whether candidate is such a folder beside velmo_folder (the same parent), nothing else.
bool is_fallback_folder(std::wstring_view velmo_folder, std::wstring_view candidate);
// The record after a registration published path: appended once, the oldest dropped beyond the
// limit.
std::vector<std::wstring> record_published_copy(std::vector<std::wstring> recorded, std::wstring_view path);
bool is_recorded(const std::vector<std::wstring>& recorded, std::wstring_view path);
// At most this many copies in use are scheduled for deletion at reboot in one run: a user who
// holds copies open cannot make the removal fill PendingFileRenameOperations.
inline constexpr int kRebootDeletesPerRun = 8;
// After a failed delete: nothing more for a file or folder that is not there, else the
// deletion is scheduled for the next reboot.
bool schedule_after_failed_delete(std::uint32_t win32_error);

// Whether a handle opened for path really points at it: its final path (GetFinalPathNameByHandleW,
// with or without the \\?\ or \\?\UNC\ prefix) names the same file. False when any level on
// the way was a link.
bool handle_points_at(std::wstring_view path, std::wstring_view final_path);
// Whether a handle opened without following a final reparse point may be used: it is no reparse
// point itself (on Windows a last-level link opened so is the link, its final path the very path
// asked for: only its attribute tells), and it points where it was asked (Wine follows links even
// then, and only the final path shows it). attributes are the handle's FILE_ATTRIBUTE_* bits.
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
bool no_follow_handle_usable(std::uint32_t attributes, std::wstring_view asked_path, std::wstring_view final_path);
// Whether PendingFileRenameOperations (its REG_MULTI_SZ strings: source, then destination, in
// pairs) already deletes path at the next reboot.
bool delete_already_pending(const std::vector<std::wstring>& pending, std::wstring_view path);

// Who may do what in ProgramData\Velmo and below (inherited by everything inside): SYSTEM and
// Administrators full control; LocalService (Camera Frame Server) and Users read and execute.
enum class Principal { system, administrators, local_service, users };
inline constexpr std::uint32_t kFileAllAccess = 0x001F01FF;    // FILE_ALL_ACCESS
inline constexpr std::uint32_t kFileReadExecute = 0x001200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
struct AccessEntry {
    Principal who;
    std::uint32_t rights;
    bool operator==(const AccessEntry&) const = default;
};
std::vector<AccessEntry> install_folder_access();

// Who an owner or an access entry names, as far as the staged files' check cares.
enum class Trustee { system, administrators, trusted_installer, other };
struct AccessView {
    Trustee who = Trustee::other;
    bool allow = true;
    std::uint32_t mask = 0;
    bool inherit_only = false;  // applies to children only
};
struct ObjectSecurity {
    Trustee owner = Trustee::other;
    bool has_dacl = true;  // false: a null DACL, everyone has every right
    std::vector<AccessView> entries;
};
// Rights that let someone replace a file or what a folder holds: write or add, delete (a child,
// or it), change its DACL or owner, and the generic write and all rights.
inline constexpr std::uint32_t kReplaceRights = 0x2 | 0x4 | 0x40 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 |
                                                0x10000000;
// Whether anyone but SYSTEM, Administrators and TrustedInstaller could change the object: an
// owner outside them (an owner may always rewrite the DACL), a null DACL, or an entry that
// allows them a replace right on the object itself. Deny entries are not weighed: what they
// take away is not relied on.
bool changeable_by_non_admins(const ObjectSecurity& security);
// The refusal before elevating, naming the folder or file.
std::string staged_location_text(const std::string& path);

enum class OneShotMode { registration, removal };
inline constexpr int kExitRegistrationFailed = 20, kExitRemovalFailed = 21;
// The removal found no registration of ours: nothing was removed, and that is no failure.
inline constexpr int kExitNothingRegistered = 26;
// 22/23 (registration) or 24/25 (removal) for a standard or any other exception.
int exception_exit_code(OneShotMode mode, bool standard_exception);
std::string exception_text(OneShotMode mode, const char* what);  // what is null for a non-standard one

inline constexpr char kRegisteredText[] = "Velmo virtual-camera source registered successfully.";
inline constexpr char kRemovedText[] =
    "Velmo virtual camera and COM source registration removed. Any locked source versions were scheduled "
    "for deletion at reboot.";
inline constexpr char kNothingRegisteredText[] =
    "No Velmo virtual camera was registered on this PC, so there was nothing to remove.";
inline constexpr char kRegistrationNeedsAdminText[] =
    "Machine-wide Camera Frame Server COM registration requires Administrator rights. Run velmo_preview.exe "
    "--register-virtual-camera-source from an elevated terminal.";
inline constexpr char kRemovalNeedsAdminText[] =
    "Virtual-camera removal requires Administrator rights. Run velmo_preview.exe "
    "--unregister-virtual-camera-source from an elevated terminal.";
inline constexpr char kStillNotRegisteredText[] =
    "Administrator registration completed, but Camera Frame Server's CLSID still does not resolve to the "
    "current installed media-source DLL.";
inline constexpr char kCancelledText[] =
    "Virtual-camera source registration was cancelled. Approve the one-time Administrator prompt and retry.";
inline constexpr char kNoProcessHandleText[] =
    "Windows started registration without a process handle, so Velmo cannot verify its result.";
inline constexpr char kStopWaitingText[] =
    "Velmo is closing and stopped waiting for the elevated virtual-camera registration, which finishes on "
    "its own. Start the virtual camera again next time.";
inline constexpr char kNotResolvedAfterRegisterText[] =
    "DllRegisterServer returned success, but the 64-bit HKLM CLSID registration did not resolve to the "
    "installed DLL.";
std::string elevated_exit_text(std::uint32_t exit_code);

}  // namespace velmo::install
