#include "diagnostics/structured_log.h"

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwctype>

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

// One mutex name per log file (case-insensitive path), in the session's namespace.
std::wstring append_mutex_name(const std::filesystem::path& path) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const wchar_t c : path.wstring()) {
        hash ^= static_cast<std::uint64_t>(std::towlower(c));
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, 64, L"Local\\VelmoLogAppend-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// Appends with FILE_APPEND_DATA are atomic on local NTFS volumes but not on every file system
// (network shares, Wine's emulation). The second instance and the elevated registration mode
// append to the same file, so writers of all integrity levels share a named mutex.
HANDLE create_append_mutex(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // Everyone may wait on and release it; the low label lets every integrity level open it.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;0x00100001;;;WD)S:(ML;;NW;;;LW)",
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        descriptor = nullptr;
    }
    const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    return CreateMutexExW(descriptor ? &attributes : nullptr, append_mutex_name(path).c_str(), 0,
                          SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

constexpr DWORD kAppendMutexWaitMs = 1000;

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
    if (file_) append_mutex_.reset(create_append_mutex(path_));
}

void StructuredLog::write(std::string_view level, std::string_view event, std::span<const LogField> fields) {
    const std::string line = build_log_record(std::chrono::system_clock::now(), level, event, fields);
    OutputDebugStringA(line.c_str());
    std::lock_guard lock(mutex_);
    if (!file_) return;
    // A writer that hangs or died holding the mutex costs at most a second, never the record.
    bool owned = false;
    if (append_mutex_) {
        const DWORD wait = WaitForSingleObject(append_mutex_.get(), kAppendMutexWaitMs);
        owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    DWORD written = 0;
    // One call per record keeps records whole; a failed write loses only the file copy.
    WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    if (owned) ReleaseMutex(append_mutex_.get());
}

void write_owned(StructuredLog& log, std::string_view level, std::string_view event,
                 const std::vector<std::pair<std::string, std::string>>& owned) {
    std::vector<LogField> fields;
    fields.reserve(owned.size());
    for (const auto& [key, value] : owned) fields.push_back({key, value});
    log.write(level, event, fields);
}

}  // namespace velmo::windows
