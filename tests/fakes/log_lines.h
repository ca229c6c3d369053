// Reads back what a StructuredLog wrote to its test file.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velmo::windows::test {

// The file's lines of one event, in order.
inline std::vector<std::string> log_lines(const std::filesystem::path& path, const std::string& event) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"event\":\"" + event + "\"") != std::string::npos) out.push_back(line);
    return out;
}

// A whole file, as bytes ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
inline std::string log_text(const std::filesystem::path& path) {
    return file_text(path);
}

struct Record {
    std::string level, event;
    std::vector<std::pair<std::string, std::string>> fields;  // after "time", "level" and "event"
    // The field's value, "<missing>" when absent.
    std::string field(const std::string& key) const {
        for (const auto& [k, v] : fields)
            if (k == key) return v;
        return "<missing>";
    }
};

// Our records are flat objects of string values; this reads them back.
inline std::vector<Record> read_records(const std::filesystem::path& path) {
    std::vector<Record> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> strings;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '"') continue;
            std::string s;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                s += line[i];
            }
            strings.push_back(s);
        }
        if (strings.size() < 6) continue;
        Record r{strings[3], strings[5], {}};
        for (std::size_t k = 6; k + 1 < strings.size(); k += 2)
            r.fields.emplace_back(strings[k], strings[k + 1]);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace velmo::windows::test
