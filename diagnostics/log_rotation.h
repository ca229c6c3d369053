// When the JSON-lines log is set aside, and under which names: a file over the limit becomes
// <stem>.1<ext>, an older .1 becomes .2 and so on, and the oldest kept is replaced, so a run
// that logs without end can never fill the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmo {

inline constexpr std::uint64_t kLogRotateBytes = 32ull * 1024 * 1024;
inline constexpr int kLogFilesKept = 3;  // set-aside files beside the current one

constexpr bool log_needs_rotation(std::uint64_t size) {
    return size > kLogRotateBytes;
}

// <stem>.<n><ext> beside path (n from 1).
inline std::filesystem::path rotated_log_name(const std::filesystem::path& path, int n) {
    std::filesystem::path aside = path;
    aside.replace_extension();
    aside += "." + std::to_string(n);
    aside += path.extension();
    return aside;
}

// Where a run goes on when its log is held by another program so that it can neither be set
// aside nor opened: <stem>.pid<pid><ext> beside it (a name no set-aside file has), bounded by the
// same limit; the first record says why.
inline std::filesystem::path fallback_log_name(const std::filesystem::path& path, std::uint32_t pid) {
    std::filesystem::path fallback = path;
    fallback.replace_extension();
    fallback += ".pid" + std::to_string(pid);
    fallback += path.extension();
    return fallback;
}
// Whether a file name beside the log is a fallback file of some run (for pruning them).
inline bool is_fallback_log_name(const std::filesystem::path& path, const std::filesystem::path& name) {
    std::filesystem::path stem = path;
    stem.replace_extension();
    const std::string prefix = stem.filename().string() + ".pid", extension = path.extension().string();
    const std::string text = name.filename().string();
    if (text.size() <= prefix.size() + extension.size() || text.rfind(prefix, 0) != 0 ||
        text.compare(text.size() - extension.size(), extension.size(), extension) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < text.size() - extension.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace velmo
