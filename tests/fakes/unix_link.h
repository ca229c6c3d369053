// A link planted the way Wine can show one: Wine's CreateSymbolicLinkW succeeds without making
// anything, so the test runs the host's ln -s on the Unix paths (Wine starts Unix programs, but
// their process handle does not tell when they end: each call waits for its effect instead).
// Windows code then sees a reparse point that Wine follows.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "tests/fakes/eventually.h"

namespace velmo::windows::test {

inline std::string unix_path(const std::filesystem::path& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) return {};
    char* text = to_unix(path.wstring().c_str());
    if (text == nullptr) return {};
    std::string out = text;
    HeapFree(GetProcessHeap(), 0, text);
    return out;
}

inline bool start_unix(const std::wstring& program, const std::string& first, const std::string& second) {
    std::wstring command = L"Z:\\bin\\" + program + L" \"" + std::wstring(first.begin(), first.end()) + L"\"";
    if (!second.empty()) command += L" \"" + std::wstring(second.begin(), second.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info))
        return false;
    // Wine runs a Unix program without a Windows process: no process handle comes back, and
    // what is left in hThread is no handle of ours (closing it once closed the cached HKLM key).
    if (info.hProcess != nullptr) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    return true;
}

// Removes a tree that may hold such links (std::filesystem cannot remove them under Wine).
inline void remove_unix_tree(const std::filesystem::path& path) {
    const std::string unix = unix_path(path);
    const auto gone = [&] { return GetFileAttributesW(path.wstring().c_str()) == INVALID_FILE_ATTRIBUTES; };
    if (!unix.empty() && !gone() && start_unix(L"rm -rf", unix, "")) eventually(gone);
}

// A symbolic link at link (which must not exist yet) to target; false when it could not be made.
inline bool make_unix_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    const std::string from = unix_path(target), to = unix_path(link);
    if (from.empty() || to.empty()) return false;
    // Wine shows a link to a folder as a reparse point, a link to a file as the file.
    return start_unix(L"ln -s", from, to) &&
           eventually([&] { return GetFileAttributesW(link.wstring().c_str()) != INVALID_FILE_ATTRIBUTES; });
}

}  // namespace velmo::windows::test
