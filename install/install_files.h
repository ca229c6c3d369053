// The file-system helpers the installation's parts share: paths, plain reads, the error text of
// the install folder, and a walk that visits a tree without entering links.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/unique_handle.h"
#include "install/install_rules.h"

namespace velmo::windows {

std::wstring parent_folder(const std::wstring& path);
bool is_reparse_point(const std::wstring& path);
// Not a directory and not a reparse point (no link or mount point is ever followed).
bool is_regular_file(const std::wstring& path);
bool files_identical(const std::wstring& a, const std::wstring& b);

// "Could not create the stable virtual-camera directory <folder> (<cause>)."
std::string directory_text(const std::wstring& folder, const std::string& cause);

// Visits everything below folder, depth first. Each folder's entries are listed before any is
// visited, so a visit may rename one; a reparse point is visited but never entered, an
// unreadable folder is skipped. False when a visit stopped the walk.
enum class Walk { descend, skip, stop };
bool walk_tree(const std::wstring& folder,
               const std::function<Walk(const std::wstring& path, const std::wstring& name, DWORD attributes)>& visit);

bool well_known_sid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& sid);
WELL_KNOWN_SID_TYPE sid_type(install::Principal who);

// A REG_MULTI_SZ value under HKEY_LOCAL_MACHINE (64-bit view), every string, empty ones
// included (the list is split by count, not ended at the first empty string); empty when the
// value is missing or unreadable.
std::vector<std::wstring> read_machine_multi_string(const wchar_t* key, const wchar_t* value);

// A 64-bit value from the system's random generator; false when it failed.
bool random_u64(std::uint64_t& value);

}  // namespace velmo::windows
