// The private namespace's calls, through stand-ins for kernel32's (Wine 8 has no boundary
// descriptors): the boundary carries the user's SID and the Medium label, a namespace another
// of the user's processes made is opened, and without the calls every name falls back.
#include "diagnostics/private_namespace.h"

#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/structured_log.h"

namespace velmo::windows {
namespace {

HANDLE const kBoundary = reinterpret_cast<HANDLE>(0x1230);
HANDLE const kCreated = reinterpret_cast<HANDLE>(0x4560);
HANDLE const kOpened = reinterpret_cast<HANDLE>(0x7890);

std::vector<std::string> calls;
bool already_exists = false;
bool boundary_unsupported = false;

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    const std::wstring wide = text;
    LocalFree(text);
    return std::string(wide.begin(), wide.end());
}

HANDLE WINAPI fake_create_boundary(LPCWSTR name, ULONG) {
    calls.push_back("boundary " + std::string(name, name + wcslen(name)));
    if (boundary_unsupported) return nullptr;  // as Wine 8 answers
    return kBoundary;
}
BOOL WINAPI fake_add_sid(HANDLE* boundary, PSID sid) {
    calls.push_back(std::string(*boundary == kBoundary ? "sid " : "sid on another ") + sid_text(sid));
    return TRUE;
}
BOOL WINAPI fake_add_label(HANDLE* boundary, PSID sid) {
    calls.push_back(std::string(*boundary == kBoundary ? "label " : "label on another ") + sid_text(sid));
    return TRUE;
}
HANDLE WINAPI fake_create(LPSECURITY_ATTRIBUTES attributes, LPVOID boundary, LPCWSTR alias) {
    calls.push_back(std::string("create ") + (attributes && attributes->lpSecurityDescriptor ? "with a DACL " : "") +
                    std::string(alias, alias + wcslen(alias)) + (boundary == kBoundary ? "" : " elsewhere"));
    if (!already_exists) return kCreated;
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
}
HANDLE WINAPI fake_open(LPVOID boundary, LPCWSTR alias) {
    calls.push_back("open " + std::string(alias, alias + wcslen(alias)) + (boundary == kBoundary ? "" : " elsewhere"));
    return kOpened;
}
VOID WINAPI fake_delete_boundary(HANDLE boundary) {
    calls.push_back(boundary == kBoundary ? "delete boundary" : "delete another");
}
BOOLEAN WINAPI fake_close(HANDLE handle, ULONG) {
    calls.push_back(handle == kCreated ? "close created" : handle == kOpened ? "close opened" : "close another");
    return TRUE;
}

NamespaceFunctions fakes() {
    return {fake_create_boundary, fake_add_sid, fake_add_label, fake_create, fake_open, fake_delete_boundary,
            fake_close};
}

TEST(PrivateNamespace, TheBoundaryIsTheUserAtMediumIntegrity) {
    const std::wstring user = current_user_sid();
    ASSERT_FALSE(user.empty());
    const std::string user_text(user.begin(), user.end());
    const struct {
        const char* name;
        bool exists;
        const char* made;
        const char* closed;
    } rows[] = {
        {"first of the user's processes", false, nullptr, "close created"},
        {"made by another of them", true, "open Velmo", "close opened"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        calls.clear();
        already_exists = r.exists;
        {
            const PrivateNamespace space(fakes(), user);
            EXPECT_TRUE(space.available());
            EXPECT_EQ(space.object_name(L"Receiver", L"Local\\VelmoReceiver-x"), L"Velmo\\Receiver");
        }
        std::vector<std::string> want = {"boundary Velmo", "sid " + user_text, "label S-1-16-8192",
                                         "create with a DACL Velmo"};
        if (r.made) want.push_back(r.made);
        want.push_back("delete boundary");
        want.push_back(r.closed);
        EXPECT_EQ(calls, want);
    }
}

TEST(PrivateNamespace, WithoutBoundariesEveryNameFallsBack) {
    calls.clear();
    boundary_unsupported = true;
    const PrivateNamespace unsupported(fakes(), current_user_sid());
    boundary_unsupported = false;
    EXPECT_FALSE(unsupported.available());
    EXPECT_EQ(unsupported.object_name(L"Receiver", L"Local\\VelmoReceiver-x"), L"Local\\VelmoReceiver-x");
    NamespaceFunctions missing = fakes();
    missing.add_label = nullptr;  // a kernel32 without it
    calls.clear();
    const PrivateNamespace partial(missing, current_user_sid());
    EXPECT_FALSE(partial.available());
    EXPECT_TRUE(calls.empty()) << "nothing is called when one function is missing";
}

}  // namespace
}  // namespace velmo::windows
