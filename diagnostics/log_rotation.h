// When the JSON-lines log is set aside, and under which names: a file over the limit becomes
// <stem>.1<ext>, an older .1 becomes .2 and so on, and the oldest kept is replaced, so a run
// that logs without end can never fill the disk.
#pragma once

#include <cstdint>
#include <filesystem>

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

}  // namespace velmo
