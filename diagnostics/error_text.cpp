/*
 * Builds readable texts from HRESULT, Win32 and Winsock codes and converts between UTF-16 and
 * UTF-8. The conversions run in two passes, one to measure and one to fill, and the Win32 and GUID
 * texts go through them because those APIs deliver UTF-16. Failures come back as marker texts, or
 * as an empty string from the strict conversion.
 */
#include "diagnostics/error_text.h"

#include <winsock2.h>

#include <objbase.h>

#include <cstdio>
#include <memory>

#include "diagnostics/hresult_text.h"

namespace velmo::windows {

bool hresult_failed(HRESULT hr, std::string_view stage, std::string& error) {
    // Failure codes have the top bit set and are negative as signed numbers: S_FALSE is 1 and
    // passes, while 0x80004005 after stage "Open" gives "Open failed (0x80004005)".
    if (hr >= 0) return false;
    error.assign(stage);
    error += " failed (";
    error += hresult_hex(hr);
    error += ')';
    return true;
}

std::string hresult_hex(HRESULT hr) {
    return hresult_text(static_cast<std::int32_t>(hr));
}

std::string win32_error_message(DWORD code) {
    std::string result = "Win32 " + std::to_string(code);
    wchar_t* buffer = nullptr;
    // With the allocate flag the system writes the address of its own buffer into the pointer,
    // hence the cast; the buffer must be released with LocalFree.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(buffer, &LocalFree);
    if (length != 0 && buffer != nullptr) {
        result += ": ";
        result += utf8_from_wide(std::wstring_view(buffer, length));
    }
    return result;
}

std::string winsock_error(std::string_view stage) {
    // Read before any other work, since a later call on this thread could replace the code.
    const int code = WSAGetLastError();
    std::string text(stage);
    text += " failed (Winsock ";
    text += std::to_string(code);
    text += ')';
    return text;
}

std::string utf8_from_wide(std::wstring_view text) {
    // Handled apart because the API treats a length of zero as an error, which would turn empty
    // text into the marker.
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    // The explicit length means no terminator is counted. One UTF-16 unit for "é" measures as 2
    // bytes, while a lone surrogate gives 0 and so the marker.
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "<invalid UTF-16>";
    std::string out(static_cast<std::size_t>(size), '\0');
    const int written = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(),
                                            size, nullptr, nullptr);
    if (written <= 0) return "<invalid UTF-16>";
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::wstring strict_wide_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    const int written =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), size);
    if (written <= 0) return {};
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) return {};
    std::wstring out = strict_wide_from_utf8(text);
    // Empty input has already returned, so an empty result here can only mean a failed conversion.
    return out.empty() ? L"<invalid UTF-8>" : out;
}

std::string guid_text(const GUID& guid) {
    // The braced form takes 38 characters and a terminator, so 40 is enough.
    wchar_t buffer[40] = {};
    const int length = StringFromGUID2(guid, buffer, 40);
    if (length == 0) return "<invalid-guid>";
    return utf8_from_wide(buffer);  // length counts the terminator
}

std::string optional_bool_text(std::optional<bool> value) {
    if (!value) return "unknown";
    return *value ? "true" : "false";
}

}  // namespace velmo::windows
