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

}  // namespace velmo::windows
