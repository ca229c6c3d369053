/*
 * Keeps one receiver per user by means of a named mutex, and passes a later launch on to the
 * window already open. The InstanceGuard constructor decides who is first, and a failure on its
 * way leaves first_ true, so the launch goes on.
 */
#include "app/single_instance.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "app/main_window.h"
#include "diagnostics/structured_log.h"

namespace velmo::windows {

namespace {

constexpr DWORD kWindowWaitMs = 5000;
constexpr DWORD kWindowPollMs = 50;

// Compares the owner's SID as text. A failed query counts as not owned, which makes the caller
// treat itself as first.
bool owned_by(HANDLE object, const std::wstring& user) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // owner points into this descriptor, so it must stay allocated until the SID is converted.
    const UniqueLocalMemory<> owned(descriptor);
    PWSTR text = nullptr;
    if (owner == nullptr || !ConvertSidToStringSidW(owner, &text)) return false;
    const UniqueLocalMemory<wchar_t> owned_text(text);
    return user == text;
}

}  // namespace

InstanceGuard::InstanceGuard() {
    const std::wstring user = current_user_sid();
    if (user.empty()) return;  // no guard: better two receivers than none
    // The protected DACL has a single entry, for this user.
    const std::wstring sddl = L"O:" + user + L"D:P(A;;0x001F0001;;;" + user + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return;
    }
    const UniqueLocalMemory<> owned(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring name = L"Local\\VelmoReceiver-" + user;
    // READ_CONTROL is what lets owned_by query the owner of a mutex that already existed.
    mutex_.reset(CreateMutexExW(&attributes, name.c_str(), 0, SYNCHRONIZE | READ_CONTROL));
    if (mutex_ && GetLastError() == ERROR_ALREADY_EXISTS) first_ = !owned_by(mutex_.get(), user);
}

int activate_running_instance() {
    HWND running = nullptr;
    // At most 100 tries, 5000 / 50, with a sleep after each miss.
    for (DWORD waited = 0; running == nullptr && waited < kWindowWaitMs; waited += kWindowPollMs) {
        running = FindWindowW(kMainWindowClass, nullptr);
        if (running == nullptr) Sleep(kWindowPollMs);
    }
    DWORD pid = 0;
    if (running != nullptr) {
        GetWindowThreadProcessId(running, &pid);
        // This launch came from the user, so it may hand the foreground on.
        AllowSetForegroundWindow(pid);
        if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
        SetForegroundWindow(running);
    }
    // Without a window the record carries pid 0.
    StructuredLog log;
    log.write("info", "second_instance_activated",
              {{"running_pid", std::to_string(pid)}, {"window_found", running != nullptr ? "true" : "false"}});
    return 0;
}

}  // namespace velmo::windows
