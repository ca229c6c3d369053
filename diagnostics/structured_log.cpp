#include "diagnostics/structured_log.h"

#include "diagnostics/error_text.h"
#include "diagnostics/private_folder.h"
#include "diagnostics/private_namespace.h"

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwctype>

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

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

// Appends with FILE_APPEND_DATA are atomic on local NTFS volumes but not on every file system
// (network shares, Wine's emulation). The second instance and the elevated registration mode
// append to the same file, so the user's writers at medium and high integrity share a named
// mutex. Only the user may wait on and release it, and nothing below medium integrity may
// open it, so no other process can hold it and make every record wait.
HANDLE create_append_mutex(const std::filesystem::path& path) {
    const std::wstring user = current_user_sid();
    if (user.empty()) return nullptr;
    const UniqueLocalMemory<> descriptor = security_descriptor(L"D:P(A;;0x00100001;;;" + user + L")S:(ML;;NWNRNX;;;ME)");
    if (!descriptor) return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    return CreateMutexExW(&attributes, append_mutex_name(path).c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

// The thread's open RepeatedRecordsScope, if any.
thread_local RepeatedRecords* repeated_records = nullptr;

// Moves the log and its older copies up one name, the oldest kept being replaced. Fails when
// another process has the log open (it opens it without delete sharing); nothing is lost then.
bool rotate(const std::filesystem::path& path) {
    for (int n = kLogFilesKept - 1; n >= 1; --n) {
        const auto from = rotated_log_name(path, n);
        if (GetFileAttributesW(from.c_str()) != INVALID_FILE_ATTRIBUTES)
            MoveFileExW(from.c_str(), rotated_log_name(path, n + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    return MoveFileExW(path.c_str(), rotated_log_name(path, 1).c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

std::uint64_t file_size_of(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}


constexpr DWORD kAppendMutexWaitMs = 250;

}  // namespace

std::wstring current_user_sid() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    PWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    const UniqueLocalMemory<wchar_t> owned(text);
    return text;
}

std::wstring append_mutex_name(const std::filesystem::path& path) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const wchar_t c : path.wstring()) {
        hash ^= static_cast<std::uint64_t>(std::towlower(c));
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    swprintf(name, 64, L"LogAppend-%016llx", static_cast<unsigned long long>(hash));
    return user_private_namespace().object_name(name, std::wstring(L"Local\\Velmo") + name);
}

bool RepeatedRecords::should_log(std::string_view level, std::string_view event,
                                 std::span<const LogField> fields) {
    std::string key(level);
    for (const LogField& field : fields) {
        key += '\x1f';
        key += field.key;
        key += '\x1e';
        key += field.value;
    }
    auto found = limiters_.find(event);
    if (found == limiters_.end()) found = limiters_.emplace(std::string(event), RepeatLimiter{}).first;
    return found->second.should_log(key);
}

RepeatedRecordsScope::RepeatedRecordsScope(RepeatedRecords& records)
    : previous_(std::exchange(repeated_records, &records)) {}

RepeatedRecordsScope::~RepeatedRecordsScope() {
    repeated_records = previous_;
}

std::optional<LogLocation> default_log_location() {
    auto base = known_local_app_data();
    if (!base) base = temporary_directory();
    if (!base) return std::nullopt;
    return LogLocation{*base, *base / L"Velmo" / L"logs" / L"velmo-preview.jsonl"};
}

std::optional<std::filesystem::path> default_log_path() {
    const auto location = default_log_location();
    if (!location) return std::nullopt;
    return location->file;
}

StructuredLog::StructuredLog() : StructuredLog(default_log_path()) {}

StructuredLog::StructuredLog(std::filesystem::path path, UniqueHandle file)
    : path_(std::move(path)), file_(std::move(file)) {
    if (file_) append_mutex_.reset(create_append_mutex(path_));
}

StructuredLog::StructuredLog(std::optional<std::filesystem::path> file_path) {
    if (!file_path) return;  // debugger output only
    path_ = std::move(*file_path);
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
    // What the log says is for the user and us, not for a low-integrity program of the user's.
    DWORD label_error = ERROR_SUCCESS;
    const bool labelled = label_private_folder(path_.parent_path(), label_error);
    rotates_ = true;
    const bool set_aside = !log_needs_rotation(file_size_of(path_)) || rotate(path_);
    std::lock_guard lock(mutex_);
    if (set_aside) open_locked();
    if (!file_) {
        // Another program holds the log so that it can neither be set aside nor opened: this
        // run goes on in a file of its own rather than writing nothing (or without bound).
        const DWORD code = set_aside ? GetLastError() : ERROR_SHARING_VIOLATION;
        fall_back_locked(set_aside ? "the log could not be opened (" + win32_error_message(code) + ")"
                                   : "the log is over its limit and another program holds it open");
        return;
    }
    append_mutex_.reset(create_append_mutex(path_));
    if (!labelled) {
        const LogField fields[] = {{"folder", utf8_from_wide(path_.parent_path().wstring())},
                                   {"error", win32_error_message(label_error)}};
        write_unguarded_locked("warning", "log_folder_label_failed", fields);
    }
}

void StructuredLog::write_unguarded_locked(std::string_view level, std::string_view event,
                                           std::span<const LogField> fields) {
    const std::string line = build_log_record(std::chrono::system_clock::now(), level, event, fields);
    OutputDebugStringA(line.c_str());
    DWORD written = 0;
    WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void StructuredLog::fall_back_locked(const std::string& reason) {
    const std::filesystem::path held = path_;
    path_ = fallback_log_name(held, GetCurrentProcessId());
    // Earlier runs' fallback files go when nobody holds them any more (an exclusive open).
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(held.parent_path(), ignored)) {
        if (!is_fallback_log_name(held, entry.path()) || entry.path() == path_) continue;
        const UniqueHandle doomed(CreateFileW(entry.path().c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
    fallback_ = true;
    append_mutex_.reset();  // this file is this run's alone
    open_locked();
    if (!file_) return;
    const LogField fields[] = {{"reason", reason}, {"log", utf8_from_wide(held.wstring())}};
    write_unguarded_locked("warning", "log_file_fallback", fields);
}

void StructuredLog::open_locked() {
    // Append-only access: every write lands at the current end of the file, also when other
    // processes append to it at the same time.
    // Delete sharing too: our handle never keeps another writer from setting the log aside.
    file_.reset(CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void StructuredLog::rotate_if_large_locked() {
    LARGE_INTEGER size{};
    if (!rotates_ || !GetFileSizeEx(file_.get(), &size)) return;
    const auto bytes = static_cast<std::uint64_t>(size.QuadPart);
    if (!log_needs_rotation(bytes)) return;
    if (fallback_) {
        file_.reset();  // bounded like the log: past the limit, the debugger output only
        return;
    }
    file_.reset();  // our own handle would block the move
    if (rotate(path_)) {
        open_locked();
        return;
    }
    fall_back_locked("the log is over its limit and another program holds it open");
}

void StructuredLog::write(std::string_view level, std::string_view event, std::span<const LogField> fields) {
    if (repeated_records != nullptr && !repeated_records->should_log(level, event, fields)) return;
    const std::string line = build_log_record(std::chrono::system_clock::now(), level, event, fields);
    OutputDebugStringA(line.c_str());
    std::lock_guard lock(mutex_);
    if (!file_) return;
    // A writer that hangs or died holding the mutex costs one short wait, once, never the
    // record: after a time-out every record is written unguarded.
    bool owned = false;
    if (append_mutex_ && !append_mutex_distrusted_) {
        const DWORD wait = WaitForSingleObject(append_mutex_.get(), kAppendMutexWaitMs);
        owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        if (wait == WAIT_TIMEOUT) append_mutex_distrusted_ = true;
    }
    DWORD written = 0;
    // One call per record keeps records whole; a failed write loses only the file copy.
    WriteFile(file_.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    // Under the append lock, so that two writers never rotate the same file twice.
    rotate_if_large_locked();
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
