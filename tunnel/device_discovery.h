// Lists the attached iPhones with libimobiledevice's idevice_id.exe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmo::windows {

struct DeviceList {
    std::vector<std::wstring> udids;  // first-seen order, no duplicates
    std::string output;               // standard output and error, trimmed
    std::uint32_t exit_code = 0;      // 0xFFFFFFFF when it could not be read
};

// Runs `idevice_id -l` with a 5 s limit (blocking the caller up to about 6 s). True when the
// tool exited with code 0 (the list may be empty); otherwise false with a text for the user.
// The record keeps the output and exit code even on failure. The output is read while the tool
// runs, so a tool that writes more than the pipe holds never stalls. When stop_event (a
// manual-reset event, may be null) is signalled, the tool is ended at once and the call fails
// with kDiscoveryCancelledText.
bool discover_devices(const std::wstring& idevice_id_path, DeviceList& devices, std::string& error,
                      HANDLE stop_event = nullptr);

inline constexpr char kDiscoveryCancelledText[] = "device discovery was cancelled";

// True when path names an existing file that is not a directory.
bool is_existing_file(const std::wstring& path);

}  // namespace velmo::windows
