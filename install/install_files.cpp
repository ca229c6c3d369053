#include "install/install_files.h"

#include <cstring>
#include <memory>

#include "diagnostics/error_text.h"
#include "diagnostics/system_random.h"

namespace velmo::windows {

using install::join;

namespace {

constexpr DWORD kCompareBlock = 65536;

UniqueHandle open_for_reading(const std::wstring& path) {
    return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Reads exactly size bytes; false on a failed or short read.
bool read_exactly(HANDLE file, std::uint8_t* data, std::uint64_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD read = 0;
        if (!ReadFile(file, data, chunk, &read, nullptr) || read != chunk) return false;
        data += read;
        size -= read;
    }
    return true;
}

}  // namespace

std::wstring parent_folder(const std::wstring& path) {
    const std::wstring normalized = install::normalize_path(path);
    const std::size_t at = normalized.rfind(L'\\');
    return at == std::wstring::npos ? std::wstring() : normalized.substr(0, at);
}

bool is_reparse_point(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool is_regular_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool files_identical(const std::wstring& a, const std::wstring& b) {
    if (!is_regular_file(a) || !is_regular_file(b)) return false;
    const UniqueHandle first = open_for_reading(a), second = open_for_reading(b);
    LARGE_INTEGER size_a{}, size_b{};
    if (!first || !second || !GetFileSizeEx(first.get(), &size_a) || !GetFileSizeEx(second.get(), &size_b) ||
        size_a.QuadPart != size_b.QuadPart) {
        return false;
    }
    std::vector<std::uint8_t> block_a(kCompareBlock), block_b(kCompareBlock);
    for (std::uint64_t left = static_cast<std::uint64_t>(size_a.QuadPart); left > 0;) {
        const DWORD chunk = left < kCompareBlock ? static_cast<DWORD>(left) : kCompareBlock;
        if (!read_exactly(first.get(), block_a.data(), chunk) ||
            !read_exactly(second.get(), block_b.data(), chunk) ||
            std::memcmp(block_a.data(), block_b.data(), chunk) != 0) {
            return false;
        }
        left -= chunk;
    }
    return true;
}

std::string directory_text(const std::wstring& folder, const std::string& cause) {
    return "Could not create the stable virtual-camera directory " + utf8_from_wide(folder) + " (" + cause +
           ").";
}

bool walk_tree(const std::wstring& folder,
               const std::function<Walk(const std::wstring& path, const std::wstring& name, DWORD attributes)>& visit) {
    std::vector<std::pair<std::wstring, DWORD>> entries;
    WIN32_FIND_DATAW entry{};
    HANDLE raw = FindFirstFileExW(join(folder, L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                  nullptr, 0);
    if (raw == INVALID_HANDLE_VALUE) return true;
    {
        const std::unique_ptr<void, decltype(&FindClose)> search(raw, FindClose);
        do {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L"..") entries.emplace_back(name, entry.dwFileAttributes);
        } while (FindNextFileW(raw, &entry));
    }
    for (const auto& [name, attributes] : entries) {
        const std::wstring path = join(folder, name);
        const Walk next = visit(path, name, attributes);
        if (next == Walk::stop) return false;
        if (next == Walk::descend && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !walk_tree(path, visit)) {
            return false;
        }
    }
    return true;
}

bool well_known_sid(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& sid) {
    sid.assign(SECURITY_MAX_SID_SIZE, 0);
    DWORD size = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, sid.data(), &size) != 0;
}

WELL_KNOWN_SID_TYPE sid_type(install::Principal who) {
    switch (who) {
        case install::Principal::system:
            return WinLocalSystemSid;
        case install::Principal::administrators:
            return WinBuiltinAdministratorsSid;
        case install::Principal::local_service:
            return WinLocalServiceSid;
        case install::Principal::users:
            return WinBuiltinUsersSid;
    }
    return WinBuiltinUsersSid;
}

std::vector<std::wstring> read_machine_multi_string(const wchar_t* key, const wchar_t* value) {
    constexpr DWORD kFlags = RRF_RT_REG_MULTI_SZ | RRF_SUBKEY_WOW6464KEY;
    std::vector<std::wstring> out;
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, kFlags, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0)
        return out;
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    DWORD read = static_cast<DWORD>((data.size() - 2) * sizeof(wchar_t));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, value, kFlags, nullptr, data.data(), &read) != ERROR_SUCCESS) return out;
    const std::size_t count = read / sizeof(wchar_t);
    std::size_t start = 0;
    for (std::size_t at = 0; at < count; ++at) {
        if (data[at] != L'\0') continue;
        out.emplace_back(data.data() + start, at - start);
        start = at + 1;
    }
    return out;
}

bool random_u64(std::uint64_t& value) {
    std::int32_t status = 0;
    return system_random(reinterpret_cast<std::uint8_t*>(&value), sizeof value, status);
}

}  // namespace velmo::windows
