#include "diagnostics/structured_log.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <system_error>

namespace velmo::windows {

namespace {

std::optional<std::filesystem::path> known_local_app_data() {
    PWSTR folder = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder);
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(folder, &CoTaskMemFree);
    if (FAILED(hr) || folder == nullptr) return std::nullopt;
    return std::filesystem::path(folder);
}

std::optional<std::filesystem::path> temporary_directory() {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error || folder.empty()) return std::nullopt;
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> default_log_path() {
    auto base = known_local_app_data();
    if (!base) base = temporary_directory();
    if (!base) return std::nullopt;
    return *base / L"Velmo" / L"logs" / L"velmo-preview.jsonl";
}

StructuredLog::StructuredLog() : StructuredLog(default_log_path()) {}

StructuredLog::StructuredLog(std::optional<std::filesystem::path> file_path) {
    if (!file_path) return;  // debugger output only
    path_ = std::move(*file_path);
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
    // Append-only access: every write lands at the current end of the file, also when other
    // processes append to it at the same time.
    file_.reset(CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void StructuredLog::write(std::string_view level, std::string_view event, std::span<const LogField> fields) {
    const std::string line = build_log_record(std::chrono::system_clock::now(), level, event, fields);
    OutputDebugStringA(line.c_str());
    std::lock_guard lock(mutex_);
    if (!file_) return;
    DWORD written = 0;
    // One call per record keeps records whole; a failed write loses only the file copy.
    WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace velmo::windows
