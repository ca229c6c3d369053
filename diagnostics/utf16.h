// Between the portable UTF-16 type (char16_t) and the Windows one (16-bit wchar_t).
#pragma once

#include <string>
#include <string_view>

namespace velmo::windows {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows code only: wchar_t is UTF-16 there");

inline std::wstring wide_from_u16(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}
inline std::u16string u16_from_wide(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace velmo::windows
