// Where the fake idevice_id and iproxy live, and what a test reads back from them.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/unique_handle.h"

namespace velmo::windows::test {

// The folder of the running test program.
inline std::filesystem::path test_directory() {
    wchar_t buffer[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
    return std::filesystem::path(buffer).parent_path();
}

// The fakes are built into tests/tunnel beside the tunnel tests.
inline std::wstring fake_tool(const wchar_t* name) {
    return (test_directory().parent_path() / L"tunnel" / name).wstring();
}

// The tools this build ships beside velmo_preview.exe (build/windows/app), where the tests
// under build/windows/tests/<area> find them.
inline std::wstring shipped_tool(const wchar_t* name) {
    return (test_directory().parent_path().parent_path() / L"app" / name).wstring();
}

// A file in a temporary folder of the given test area.
inline std::filesystem::path temp_path(const std::wstring& area, const std::wstring& name) {
    const auto folder = std::filesystem::temp_directory_path() / area;
    std::filesystem::create_directories(folder);
    return folder / name;
}

struct Report {
    DWORD pid = 0;
    std::vector<std::string> args;
};

// Waits (up to 10 s: Wine may take seconds to start a process under load) for the fake iproxy's
// report, which appears whole.
inline Report read_report(const std::filesystem::path& path) {
    Report report;
    for (int i = 0; i < 500 && report.pid == 0; ++i) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("pid=", 0) == 0) report.pid = std::stoul(line.substr(4));
            if (line.rfind("arg=", 0) == 0) report.args.push_back(line.substr(4));
        }
        if (report.pid == 0) Sleep(20);
    }
    return report;
}

// Judged by the operating system, not by the tunnel's own bookkeeping.
inline bool process_gone(DWORD pid, DWORD wait_ms = 3000) {
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return true;
    return WaitForSingleObject(process.get(), wait_ms) == WAIT_OBJECT_0;
}

}  // namespace velmo::windows::test
