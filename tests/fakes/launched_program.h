// Starting a Windows program from a test and reading how it ended, and the camera source's
// machine-wide registration that the program's one-shot modes write.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows::test {

struct Launched {
    UniqueHandle process;
    DWORD pid = 0;
};

// Starts the command line (the program's path quoted in it) with the test's environment.
inline Launched start_program(std::wstring command) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    Launched launched;
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        ADD_FAILURE() << "could not start " << utf8_from_wide(command) << ": " << win32_error_message(GetLastError());
        return launched;
    }
    CloseHandle(info.hThread);
    launched.process.reset(info.hProcess);
    launched.pid = info.dwProcessId;
    return launched;
}

// The exit code, or 0xDEAD when the program did not end within ms (a failure).
inline DWORD wait_exit(const Launched& launched, DWORD ms = 30000) {
    if (!launched.process) return 0xDEAD;
    EXPECT_EQ(WaitForSingleObject(launched.process.get(), ms), WAIT_OBJECT_0) << "the program did not end";
    DWORD code = 0xDEAD;
    GetExitCodeProcess(launched.process.get(), &code);
    return code;
}

// A string value under HKLM (64-bit view; name null for the default value), or "".
inline std::wstring machine_string(const wchar_t* key, const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return L"";
    return value;
}

// The DLL the camera source's CLSID names, or "".
inline std::wstring registered_source() {
    return machine_string(L"Software\\Classes\\CLSID\\{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}\\InProcServer32",
                          nullptr);
}

}  // namespace velmo::windows::test
