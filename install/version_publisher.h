// Publishing a version of the media source under ProgramData\Velmo\VirtualCamera\versions: the
// staged DLL read once and fingerprinted, a folder of its own made exclusively with the protected
// descriptor, the copy written there, and both held until the registration has used them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"
#include "install/install_folder.h"
#include "install/install_rules.h"

namespace velmo::windows {

using install::RegistrationProbe;

bool sha256_file_hex(const std::wstring& path, std::string& hex, std::string& error);

// Reads the staged DLL whole (the platform's refuses a link); tests substitute one whose reads
// differ, to show that what is published is what was hashed.
using StagedRead = std::function<bool(const std::wstring& path, std::vector<std::uint8_t>& bytes, std::string& error)>;

struct PublishOptions {
    std::uint64_t filetime = 0;     // names the folder; 0: the current time
    std::uint64_t random_part = 0;  // names the folder too; 0: from the system's generator
    FolderSecurity* security = nullptr;  // null: platform_folder_security
    StagedRead read;                     // null: the platform's
};

// The published copy's folder and file, open without write or delete sharing: until they are
// released nobody can change, rename or replace either.
struct PublishedCopy {
    UniqueHandle folder, file;
};

// Secures the install folder, creates the version folder (it must not exist yet), runs
// before_copy (the camera's removal), then writes the staged DLL's one read into it, checks it
// read back, and holds both in held.
bool publish_versioned_copy(RegistrationProbe& probe, StructuredLog& log, const std::function<void()>& before_copy,
                            PublishedCopy& held, std::string& error, const PublishOptions& options = {});

}  // namespace velmo::windows
