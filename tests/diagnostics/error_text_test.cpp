/*
 * Pins the exact text that the diagnostics helpers produce for HRESULTs, Win32 and Winsock errors,
 * GUIDs, optional booleans and UTF-8/UTF-16 conversions. Most cases compare whole strings. System
 * messages vary with the language, so those are checked by their prefix, length and line break
 * instead.
 */
#include "diagnostics/error_text.h"

#include <winsock2.h>

#include <gtest/gtest.h>

namespace velmo::windows {
namespace {

TEST(ErrorText, HresultTexts) {
    std::string error = "untouched";
    // S_FALSE is 1, a success code, so a helper that tested for anything but S_OK would fail here.
    // Success must also leave the caller's string alone.
    EXPECT_FALSE(hresult_failed(S_FALSE, "Stage", error));
    EXPECT_FALSE(hresult_failed(S_OK, "Stage", error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(hresult_failed(E_FAIL, "MFStartup", error));
    EXPECT_EQ(error, "MFStartup failed (0x80004005)");
    EXPECT_TRUE(
        hresult_failed(static_cast<HRESULT>(0x80070057), "CreateTexture2D(virtual camera NV12)", error));
    EXPECT_EQ(error, "CreateTexture2D(virtual camera NV12) failed (0x80070057)");

    EXPECT_EQ(hresult_hex(0), "0x00000000");
    EXPECT_EQ(hresult_hex(static_cast<HRESULT>(0x8000FFFF)), "0x8000FFFF");
    EXPECT_EQ(hresult_hex(static_cast<HRESULT>(0x8007000E)), "0x8007000E");
}

TEST(ErrorText, Win32Messages) {
    // 0x20000001 has bit 29 set, which Windows reserves for application codes, so there is no
    // system text and the number stands without a colon.
    EXPECT_EQ(win32_error_message(0x20000001), "Win32 536870913");
    const std::string denied = win32_error_message(ERROR_ACCESS_DENIED);
    // Searching backwards from position 0 can match only at the start. The prefix is 9 characters
    // long, so a size above 9 means that message text follows.
    EXPECT_EQ(denied.rfind("Win32 5: ", 0), 0u) << denied;
    EXPECT_GT(denied.size(), 9u);
    const std::string success = win32_error_message(0);
    EXPECT_EQ(success.rfind("Win32 0: ", 0), 0u) << success;
    // The system's line break stays.
    EXPECT_EQ(denied.substr(denied.size() - 2), "\r\n");
}

TEST(ErrorText, WinsockErrorUsesTheThreadsLastError) {
    WSASetLastError(10054);
    EXPECT_EQ(winsock_error("recv"), "recv failed (Winsock 10054)");
    WSASetLastError(-7);
    EXPECT_EQ(winsock_error("connect"), "connect failed (Winsock -7)");
}

TEST(ErrorText, Conversions) {
    EXPECT_EQ(utf8_from_wide(L""), "");
    EXPECT_EQ(utf8_from_wide(L"Velmo \u00e9\u6f22 \U0001F4F7"),
              "Velmo \xc3\xa9\xe6\xbc\xa2 \xf0\x9f\x93\xb7");
    // A high surrogate without its low half makes the whole text invalid, including the good
    // letters around it.
    const wchar_t lone_high[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
    EXPECT_EQ(utf8_from_wide(std::wstring_view(lone_high, 3)), "<invalid UTF-16>");
    // The explicit length carries the text past the embedded NUL, where a plain pointer would end
    // it.
    const wchar_t with_nul[] = {L'a', L'\0', L'b'};
    EXPECT_EQ(utf8_from_wide(std::wstring_view(with_nul, 3)), std::string("a\0b", 3));

    EXPECT_EQ(wide_from_utf8(""), L"");
    EXPECT_EQ(wide_from_utf8("\xc3\xa9\xf0\x9f\x93\xb7"), L"\u00e9\U0001F4F7");
    EXPECT_EQ(wide_from_utf8("\xc3\x28"), L"<invalid UTF-8>");
    EXPECT_EQ(wide_from_utf8(std::string_view("x\0y", 3)), std::wstring(L"x\0y", 3));
}

TEST(ErrorText, GuidAndOptionalBool) {
    const GUID clsid = {0x5E0C3A72, 0x9D41, 0x4B86, {0xA7, 0xF3, 0x2C, 0x19, 0xD8, 0x4B, 0x60, 0xE5}};
    EXPECT_EQ(guid_text(clsid), "{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}");
    EXPECT_EQ(guid_text(GUID{}), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(optional_bool_text(true), "true");
    EXPECT_EQ(optional_bool_text(false), "false");
    EXPECT_EQ(optional_bool_text(std::nullopt), "unknown");
}

}  // namespace
}  // namespace velmo::windows
