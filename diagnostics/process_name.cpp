#include "diagnostics/process_name.h"

#include <filesystem>

#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows {

std::string process_program_name(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    wchar_t path[MAX_PATH * 2] = {};
    DWORD length = MAX_PATH * 2;
    if (!QueryFullProcessImageNameW(process.get(), 0, path, &length)) return {};
    return utf8_from_wide(std::filesystem::path(std::wstring(path, length)).filename().wstring());
}

}  // namespace velmo::windows
