// Sets environment variables for the life of a scope; child processes inherit them.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace velmo::windows::test {

// Sets each variable on construction and deletes it on destruction, so a value it had before the
// scope is not brought back.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const wchar_t*, std::wstring>> values) {
        for (const auto& [name, value] : values) {
            names_.push_back(name);
            SetEnvironmentVariableW(name, value.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto* name : names_) SetEnvironmentVariableW(name, nullptr);
    }

private:
    // Holds the pointers, not copies, so the names must outlive this object, as string literals
    // do.
    std::vector<const wchar_t*> names_;
};

}  // namespace velmo::windows::test
