// What registrations recorded about the copies they published, in HKLM beside the CLSID's
// registration (only administrators can change either).
#pragma once

#include <string>
#include <vector>

namespace velmo::windows {

// The recorded copies; empty when there is no record or it cannot be read.
std::vector<std::wstring> read_published_copies();
// The record replaced; an empty list removes it. A Win32 error.
long write_published_copies(const std::vector<std::wstring>& copies);

// The install folder a registration moved to (install::kInstallFolderValue), or empty.
std::wstring read_install_folder();
// Recorded; empty removes the record. A Win32 error.
long write_install_folder(const std::wstring& folder);

}  // namespace velmo::windows
