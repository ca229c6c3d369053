#include "install/install_rules.h"

#include <algorithm>

namespace velmo::install {

namespace {

// Folds ASCII letters only, independent of locale; names that differ in the case of an accented
// letter stay different.
wchar_t fold(wchar_t c) {
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool equal_folded(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return fold(x) == fold(y); });
}

}  // namespace

// Works on the text alone and resolves no links or short names. "c:/a/./b/../d/" becomes "c:\a\d":
// the slashes are turned, "b" is taken back by "..", and the empty segment after the last slash is
// dropped.
std::wstring normalize_path(std::wstring_view path) {
    std::wstring text(path);
    std::replace(text.begin(), text.end(), L'/', L'\\');
    std::size_t start = 0;
    while (start < text.size() && text[start] == L'\\') ++start;
    // Two leading backslashes mark a UNC path and one a path from the current drive's root; any
    // beyond two are dropped.
    const std::wstring lead = text.substr(0, std::min<std::size_t>(start, 2));
    std::vector<std::wstring> segments;
    for (std::size_t at = start; at <= text.size();) {
        const std::size_t end = std::min(text.find(L'\\', at), text.size());
        segments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // The root is never left by "..": a drive, or a UNC path's server and share.
    std::size_t root = 0;
    if (lead.size() == 2) {
        root = 2;
    } else if (lead.empty() && !segments.empty() && segments[0].size() == 2 && segments[0][1] == L':') {
        root = 1;
    }
    std::vector<std::wstring> kept;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::wstring& s = segments[i];
        if (i < root) {
            kept.push_back(s);
            continue;
        }
        if (s.empty() || s == L".") continue;
        if (s == L"..") {
            // At the root ".." has nothing to take back and is dropped: "C:\..\x" gives "C:\x",
            // and "\\srv\share\..\x" keeps its share.
            if (kept.size() > root) kept.pop_back();
            continue;
        }
        kept.push_back(s);
    }
    std::wstring out = lead;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += L'\\';
        out += kept[i];
    }
    if (root == 1 && kept.size() == 1) out += L'\\';  // "C:\", not the drive's current folder
    return out;
}

bool paths_equal(std::wstring_view a, std::wstring_view b) {
    return equal_folded(normalize_path(a), normalize_path(b));
}

// True only for something strictly below root; the root itself is not inside.
bool path_inside(std::wstring_view path, std::wstring_view root) {
    const std::wstring p = normalize_path(path);
    std::wstring r = normalize_path(root);
    // An empty root contains nothing. Without this test, back() would be called on an empty
    // string.
    if (r.empty()) return false;
    // The closing separator makes the prefix end at a segment border, so "C:\App2\x" is not inside
    // "C:\App". A drive root already ends in one.
    if (r.back() != L'\\') r += L'\\';
    return p.size() > r.size() && equal_folded(std::wstring_view(p).substr(0, r.size()), r);
}

// A trailing separator is ignored, so "C:\a\b\" gives "b"; a bare drive root gives an empty name.
std::wstring file_name(std::wstring_view path) {
    const std::wstring p = normalize_path(path);
    const std::size_t at = p.rfind(L'\\');
    return at == std::wstring::npos ? p : p.substr(at + 1);
}

std::wstring join(std::wstring_view path, std::wstring_view name) {
    std::wstring out(path);
    if (!out.empty() && out.back() != L'\\' && out.back() != L'/') out += L'\\';
    return out + std::wstring(name);
}

std::wstring versions_folder(std::wstring_view install_root) {
    return join(install_root, L"versions");
}

// Accepts exactly install_root\versions\folder\kSourceDllName. The folder's own name is not
// examined, and a DLL directly in versions or one level deeper is refused.
bool is_versioned_copy(std::wstring_view registered, std::wstring_view install_root) {
    if (registered.empty() || !path_inside(registered, install_root)) return false;
    const std::wstring p = normalize_path(registered);
    const std::size_t last = p.rfind(L'\\');
    if (last == std::wstring::npos || last == 0) return false;
    // last is the separator before the file name and parent the one before the version folder, so
    // the text up to parent must be the versions folder.
    const std::size_t parent = p.rfind(L'\\', last - 1);
    if (parent == std::wstring::npos) return false;
    return equal_folded(p.substr(last + 1), kSourceDllName) &&
           paths_equal(p.substr(0, parent), versions_folder(install_root));
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::wstring version_folder_name(std::string_view content_version, std::uint64_t filetime, std::uint32_t pid,
                                 std::uint64_t random_part) {
    std::uint8_t random_bytes[8];
    for (int i = 0; i < 8; ++i) random_bytes[i] = static_cast<std::uint8_t>(random_part >> (56 - 8 * i));
    const std::string random_text = hex_text(random_bytes);
    return std::wstring(content_version.begin(), content_version.end()) + L"-" + std::to_wstring(filetime) +
           L"-" + std::to_wstring(pid) + L"-" + std::wstring(random_text.begin(), random_text.end());
}

// An empty result means the value has another type, an odd length, or a size below 2 or above
// 65536 bytes. Variables in an expandable string are returned unexpanded, and a missing terminator
// is accepted.
std::wstring registered_path_from_value(std::uint32_t type, std::span<const std::uint8_t> bytes) {
    if ((type != kRegSz && type != kRegExpandSz) || bytes.size() < 2 || bytes.size() > 65536 ||
        bytes.size() % 2 != 0) {
        return {};
    }
    std::wstring out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Registry text is little-endian UTF-16: the bytes 43 00 give "C".
        const wchar_t unit = static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
        // COM reads the value as a C string: what follows a NUL is not part of the path.
        if (unit == 0) break;
        out += unit;
    }
    return out;
}

bool registration_good(const RegistrationProbe& probe) {
    return probe.registered && probe.versioned && probe.present && probe.identical;
}

// Needs registered_dll, install_root and content_version filled in beforehand. It leaves present
// and identical alone; they depend on the files themselves.
void classify_registration(RegistrationProbe& probe) {
    probe.registered = !probe.registered_dll.empty();
    probe.versioned = is_versioned_copy(probe.registered_dll, probe.install_root);
    // A versioned registration keeps its own path, whatever its folder is called. Otherwise the
    // path is built from the content version: root "C:\V" and version "1.2" give
    // "C:\V\versions\1.2" plus the DLL name.
    probe.installed_dll =
        probe.versioned ? probe.registered_dll
                        : join(join(versions_folder(probe.install_root),
                                    std::wstring(probe.content_version.begin(), probe.content_version.end())),
                               kSourceDllName);
}

std::vector<std::wstring> retire_candidates(std::wstring_view install_root, std::wstring_view extra,
                                            const std::vector<std::wstring>& found) {
    std::vector<std::wstring> all{join(install_root, kSourceDllName)};
    if (!extra.empty()) all.emplace_back(extra);
    for (const auto& copy : found)
        if (is_version_copy(install_root, copy)) all.push_back(copy);
    std::vector<std::wstring> out;
    for (const auto& candidate : all) {
        if (std::none_of(out.begin(), out.end(),
                         [&](const auto& seen) { return paths_equal(seen, candidate); }))
            out.push_back(candidate);
    }
    return out;
}

bool is_version_copy(std::wstring_view install_root, std::wstring_view path) {
    std::wstring text(path);
    std::replace(text.begin(), text.end(), L'/', L'\\');
    const std::size_t name = text.rfind(L'\\');
    if (name == std::wstring::npos || !paths_equal(text.substr(name + 1), kSourceDllName)) return false;
    const std::size_t folder = text.rfind(L'\\', name - 1);
    if (folder == std::wstring::npos || folder + 1 >= name) return false;
    return paths_equal(text.substr(0, folder), versions_folder(install_root));
}

// The last barrier before a removal: the copy to keep is spared under any spelling, and a path
// outside the install root is refused. With an empty keep, no copy is spared.
bool should_retire(std::wstring_view path, std::wstring_view keep, std::wstring_view install_root) {
    if (path.empty()) return false;
    if (!keep.empty() && paths_equal(path, keep)) return false;
    return path_inside(path, install_root);
}

// A file or folder that is already gone leaves nothing to schedule. Any other error, such as 5
// (access denied), means the file may still be there.
bool schedule_after_failed_delete(std::uint32_t win32_error) {
    return win32_error != 2 && win32_error != 3;  // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
}

bool no_follow_handle_usable(std::uint32_t attributes, std::wstring_view asked_path, std::wstring_view final_path) {
    return (attributes & kFileAttributeReparsePoint) == 0 && handle_points_at(asked_path, final_path);
}

bool handle_points_at(std::wstring_view path, std::wstring_view final_path) {
    std::wstring final_text(final_path);
    // The UNC form is tested first because it also begins with the shorter prefix.
    // "\\?\UNC\srv\share\x" becomes "\\srv\share\x"; cutting only four characters would leave
    // "UNC\srv\share\x", which matches nothing.
    if (final_text.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        final_text = L"\\\\" + final_text.substr(8);
    } else if (final_text.rfind(L"\\\\?\\", 0) == 0) {
        final_text = final_text.substr(4);
    }
    return !path.empty() && !final_text.empty() && paths_equal(path, final_text);
}

// The list holds pairs of source and target, as Windows keeps its renames for the next restart; an
// empty target means delete. A rename of the same file does not count, and an unpaired last entry
// is ignored.
bool delete_already_pending(const std::vector<std::wstring>& pending, std::wstring_view path) {
    for (std::size_t at = 0; at + 1 < pending.size(); at += 2) {
        std::wstring_view source = pending[at];
        if (source.rfind(L"\\??\\", 0) == 0) source.remove_prefix(4);
        if (pending[at + 1].empty() && paths_equal(source, path)) return true;
    }
    return false;
}

// Only the system and administrators may change the folder; the local service and ordinary users
// can read and run what is in it.
std::vector<AccessEntry> install_folder_access() {
    return {{Principal::system, kFileAllAccess},
            {Principal::administrators, kFileAllAccess},
            {Principal::local_service, kFileReadExecute},
            {Principal::users, kFileReadExecute}};
}

// Registration gives 22 for a standard exception and 23 for any other; removal gives 24 and 25.
int exception_exit_code(OneShotMode mode, bool standard_exception) {
    const int base = mode == OneShotMode::registration ? 22 : 24;
    return standard_exception ? base : base + 1;
}

// A null what stands for an exception without a message, and the sentence then ends in a period.
std::string exception_text(OneShotMode mode, const char* what) {
    std::string text = mode == OneShotMode::registration ? "Virtual-camera registration threw an exception"
                                                         : "Virtual-camera removal threw an exception";
    if (what != nullptr) return text + ": " + what;
    return text + ".";
}

std::vector<std::wstring> record_published_copy(std::vector<std::wstring> recorded, std::wstring_view path) {
    std::erase_if(recorded, [&](const std::wstring& r) { return paths_equal(r, path); });
    recorded.emplace_back(path);
    if (recorded.size() > kRecordedCopiesLimit)
        recorded.erase(recorded.begin(), recorded.end() - static_cast<std::ptrdiff_t>(kRecordedCopiesLimit));
    return recorded;
}

std::wstring fallback_folder_name(std::uint64_t random_part) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(random_part >> (56 - 8 * i));
    const std::string text = hex_text(bytes);
    return L"Velmo-" + std::wstring(text.begin(), text.end());
}

bool is_fallback_folder(std::wstring_view velmo_folder, std::wstring_view candidate) {
    const std::wstring velmo = normalize_path(velmo_folder), path = normalize_path(candidate);
    const std::size_t at = velmo.rfind(L'\\'), path_at = path.rfind(L'\\');
    if (at == std::wstring::npos || path_at == std::wstring::npos ||
        !paths_equal(std::wstring_view(velmo).substr(0, at), std::wstring_view(path).substr(0, path_at)))
        return false;
    const std::wstring_view name = std::wstring_view(path).substr(path_at + 1);
    if (name.size() != 6 + 16 || !paths_equal(name.substr(0, 6), L"Velmo-")) return false;
    for (const wchar_t c : name.substr(6))
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) return false;
    return true;
}

bool is_recorded(const std::vector<std::wstring>& recorded, std::wstring_view path) {
    for (const auto& r : recorded)
        if (paths_equal(r, path)) return true;
    return false;
}

bool changeable_by_non_admins(const ObjectSecurity& security) {
    if (security.owner == Trustee::other || !security.has_dacl) return true;
    for (const AccessView& entry : security.entries) {
        if (entry.allow && !entry.inherit_only && entry.who == Trustee::other && (entry.mask & kReplaceRights) != 0)
            return true;
    }
    return false;
}

std::string staged_location_text(const std::string& path) {
    return "Velmo did not ask for Administrator rights to register its virtual camera: " + path +
           " can be changed by users who are not administrators, so the camera source there could have been "
           "replaced. Reinstall Velmo with its installer, which secures its folder, or move Velmo to a folder "
           "that only administrators can change.";
}

// The code is printed as unsigned decimal, so a crash status such as 0xC0000005 appears as
// 3221225477.
std::string elevated_exit_text(std::uint32_t exit_code) {
    return "Elevated virtual-camera registration failed (exit code " + std::to_string(exit_code) +
           "). See %LOCALAPPDATA%\\Velmo\\logs\\velmo-preview.jsonl.";
}

}  // namespace velmo::install
