#include "app/crash_dumps.h"

#include <algorithm>
#include <cstdio>

namespace velmo::app {

std::string crash_dump_name(int year, int month, int day, int hour, int minute, int second, std::uint32_t pid) {
    char name[64];
    std::snprintf(name, sizeof name, "velmo-%04d%02d%02d-%02d%02d%02d-%u.dmp", year, month, day, hour, minute, second,
                  static_cast<unsigned>(pid));
    return name;
}

std::vector<std::string> crash_dumps_to_prune(std::vector<std::string> names, std::size_t kept) {
    // Only our own dumps: anything else in the folder is not ours to delete.
    std::erase_if(names, [](const std::string& n) {
        return n.size() < 10 || n.rfind("velmo-", 0) != 0 || n.compare(n.size() - 4, 4, ".dmp") != 0;
    });
    std::sort(names.begin(), names.end());
    const std::size_t keep_existing = kept > 0 ? kept - 1 : 0;  // room for the new one
    if (names.size() <= keep_existing) return {};
    names.resize(names.size() - keep_existing);
    return names;
}

}  // namespace velmo::app
