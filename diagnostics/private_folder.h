// The user's own folders of Velmo's (logs, crash dumps) keep every process below medium
// integrity from reading or writing them: a low-integrity program of the same user could
// otherwise read what the log and the dumps say.
#pragma once

#include <windows.h>

#include <filesystem>

namespace velmo::windows {

// Sets the medium mandatory label, inherited by what the folder holds (S:(ML;OICI;NWNR;;;ME)),
// through a handle that never follows a link; false with the Win32 error when it could not.
bool label_private_folder(const std::filesystem::path& folder, DWORD& error);

}  // namespace velmo::windows
