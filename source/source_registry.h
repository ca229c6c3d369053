// The source's COM registration (HKEY_LOCAL_MACHINE, 64-bit view), written and removed the same
// way by the DLL's own exports and by the receiver's installation, which shares this code as it
// shares the frame-pipe definitions.
#pragma once

#include <windows.h>

#include <string>

namespace velmo::source {

// Writes the friendly name, the path and "Both"; HRESULT_FROM_WIN32 of the first failure.
HRESULT register_server_at(const std::wstring& dll_path);
// Removes the CLSID subtree; a key that is not there counts as removed.
HRESULT unregister_server();

}  // namespace velmo::source
