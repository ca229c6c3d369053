// Error texts from Windows error codes and the UTF-16/UTF-8 conversions. Pure functions,
// safe on any thread; none of them fails (failures become fixed marker texts).
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmo::windows {

// True when hr is a failure; then error becomes "<stage> failed (0xXXXXXXXX)". A success
// code (S_FALSE too) leaves error untouched.
bool hresult_failed(HRESULT hr, std::string_view stage, std::string& error);

// "0x" and eight upper-case hexadecimal digits.
std::string hresult_hex(HRESULT hr);

// "Win32 <code>", then ": " and the system's message (with its line break) when it has one.
std::string win32_error_message(DWORD code);

// "<stage> failed (Winsock <WSAGetLastError()>)".
std::string winsock_error(std::string_view stage);

// Strict conversions; invalid input gives "<invalid UTF-16>" / "<invalid UTF-8>".
std::string utf8_from_wide(std::wstring_view text);
std::wstring wide_from_utf8(std::string_view text);
// The same without the marker: invalid UTF-8 gives an empty text.
std::wstring strict_wide_from_utf8(std::string_view text);

// Registry form with braces, e.g. {5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}; "<invalid-guid>" on failure.
std::string guid_text(const GUID& guid);

// "true", "false" or "unknown".
std::string optional_bool_text(std::optional<bool> value);

}  // namespace velmo::windows
