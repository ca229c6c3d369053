// Reads back what a StructuredLog wrote to its test file.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

// The whole file.
inline std::string log_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace velmo::windows::test
