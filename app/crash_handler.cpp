#include "app/crash_handler.h"

#include <windows.h>

#include <dbghelp.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "app/crash_dumps.h"
#include "diagnostics/error_text.h"
#include "diagnostics/private_folder.h"
#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows {

namespace {

using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);

std::string hex32(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

LONG WINAPI write_crash_dump(EXCEPTION_POINTERS* exception) {
    // Once: a second crash while writing the first ends the process at once.
    static volatile LONG entered = 0;
    if (InterlockedExchange(&entered, 1) != 0) TerminateProcess(GetCurrentProcess(), app::kExitCrash);

    const DWORD code = exception != nullptr && exception->ExceptionRecord != nullptr
                           ? exception->ExceptionRecord->ExceptionCode
                           : 0;
    std::string result = "not_written";
    std::wstring dump_path;
    const auto location = default_log_location();
    if (location) {
        const std::filesystem::path folder = location->base / L"Velmo" / L"crashes";
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        DWORD label_error = ERROR_SUCCESS;
        label_private_folder(folder, label_error);  // best effort: the dump matters more
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            names.push_back(entry.path().filename().string());
        for (const std::string& old : app::crash_dumps_to_prune(names)) std::filesystem::remove(folder / old, ignored);
        SYSTEMTIME now{};
        GetSystemTime(&now);
        const std::string name =
            app::crash_dump_name(now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId());
        dump_path = (folder / name).wstring();
        // dbghelp.dll from System32 only: a copy planted beside the program must never run.
        const HMODULE dbghelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        const auto write = dbghelp != nullptr ? reinterpret_cast<MiniDumpWriteDumpFunction>(
                                                    reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")))
                                              : nullptr;
        const UniqueHandle file(CreateFileW(dump_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
        if (write == nullptr) {
            result = "dbghelp_unavailable";
        } else if (!file) {
            result = "file: " + win32_error_message(GetLastError());
        } else {
            MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), exception, FALSE};
            // Stacks and threads only: indirectly referenced memory would carry heap data (queued
            // pictures, the pipe's token) to whoever the dump is sent to.
            const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo);
            result = write(GetCurrentProcess(), GetCurrentProcessId(), file.get(), type,
                           exception != nullptr ? &info : nullptr, nullptr, nullptr)
                         ? "written"
                         : "MiniDumpWriteDump: " + win32_error_message(GetLastError());
        }
    }
    // A log of its own: the crashing thread may hold the run's log lock.
    StructuredLog log;
    log.write("error", "crash_dump_written",
              {{"exception_code", hex32(code)}, {"dump", utf8_from_wide(dump_path)}, {"result", result},
               {"exit_code", std::to_string(app::kExitCrash)}});
    TerminateProcess(GetCurrentProcess(), app::kExitCrash);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void install_crash_handler() {
    SetUnhandledExceptionFilter(write_crash_dump);
}

}  // namespace velmo::windows
