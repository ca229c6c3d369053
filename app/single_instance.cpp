#include "app/single_instance.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <string>

#include "app/instance_rules.h"
#include "app/main_window.h"
#include "diagnostics/private_namespace.h"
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

// The object's mandatory label's RID, or nothing when it has none (or it cannot be read).
std::optional<std::uint32_t> integrity_rid_of(HANDLE object) {
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                        &descriptor) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const UniqueLocalMemory<> owned(descriptor);
    if (sacl == nullptr) return std::nullopt;
    for (DWORD i = 0; i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(sacl, i, &ace)) continue;
        if (static_cast<ACE_HEADER*>(ace)->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
        const PSID sid = &static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart;
        const UCHAR count = *GetSidSubAuthorityCount(sid);
        if (count == 0) return std::nullopt;
        return *GetSidSubAuthority(sid, count - 1U);
    }
    return std::nullopt;
}

bool trusted(HANDLE object, const std::wstring& user) {
    return app::instance_object_trusted(owned_by(object, user), integrity_rid_of(object));
}

// In the user's private namespace where there is one; otherwise in Local\, where what is found
// is believed only when the user made it at medium integrity or above.
std::wstring window_record_name(const std::wstring& user) {
    return user_private_namespace().object_name(L"ReceiverWindow", L"Local\\VelmoReceiverWindow-" + user);
}

}  // namespace

InstanceGuard::InstanceGuard() {
    const std::wstring user = current_user_sid();
    if (user.empty()) return;  // no guard: better two receivers than none
    const UniqueLocalMemory<> descriptor = security_descriptor(L"O:" + user + L"D:P(A;;0x001F0001;;;" + user + L")");
    if (!descriptor) return;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    const std::wstring name = user_private_namespace().object_name(L"Receiver", L"Local\\VelmoReceiver-" + user);
    mutex_.reset(CreateMutexExW(&attributes, name.c_str(), 0, SYNCHRONIZE | READ_CONTROL));
    if (mutex_ && GetLastError() == ERROR_ALREADY_EXISTS) first_ = !trusted(mutex_.get(), user);
}

void InstanceGuard::publish_window(HWND window) {
    const std::wstring user = current_user_sid();
    if (!first_ || user.empty()) return;
    // Only the user may read or write it, and nothing below medium integrity may write it.
    const UniqueLocalMemory<> descriptor =
        security_descriptor(L"O:" + user + L"D:P(A;;0x000F001F;;;" + user + L")S:(ML;;NW;;;ME)");
    if (!descriptor) return;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    UniqueHandle record(CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                           sizeof(app::RunningReceiver), window_record_name(user).c_str()));
    // A record someone else made first is not ours to fill: a second launch then finds none.
    if (!record || (GetLastError() == ERROR_ALREADY_EXISTS && !trusted(record.get(), user))) return;
    void* view = MapViewOfFile(record.get(), FILE_MAP_WRITE, 0, 0, sizeof(app::RunningReceiver));
    if (view == nullptr) return;
    const app::RunningReceiver running{GetCurrentProcessId(), reinterpret_cast<std::uint64_t>(window)};
    std::memcpy(view, &running, sizeof running);
    UnmapViewOfFile(view);
    window_record_ = std::move(record);
}

namespace {

// The window the first receiver named beside its guard, if the record can be believed and the
// window is still that process's receiver window.
HWND recorded_window(const std::wstring& user) {
    const UniqueHandle record(OpenFileMappingW(FILE_MAP_READ | READ_CONTROL, FALSE, window_record_name(user).c_str()));
    if (!record || !trusted(record.get(), user)) return nullptr;
    const void* view = MapViewOfFile(record.get(), FILE_MAP_READ, 0, 0, sizeof(app::RunningReceiver));
    if (view == nullptr) return nullptr;
    app::RunningReceiver running;
    std::memcpy(&running, view, sizeof running);
    UnmapViewOfFile(view);
    const HWND window = reinterpret_cast<HWND>(running.window);
    DWORD owner = 0;
    wchar_t type[64] = {};
    if (running.pid == 0 || !IsWindow(window) || GetWindowThreadProcessId(window, &owner) == 0 ||
        owner != running.pid || GetClassNameW(window, type, 64) == 0 || std::wstring(type) != kMainWindowClass) {
        return nullptr;
    }
    return window;
}

}  // namespace

int activate_running_instance() {
    const std::wstring user = current_user_sid();
    HWND running = nullptr;
    for (DWORD waited = 0; running == nullptr && waited < kWindowWaitMs; waited += kWindowPollMs) {
        running = recorded_window(user);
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
    StructuredLog log;
    log.write("info", "second_instance_activated",
              {{"running_pid", std::to_string(pid)}, {"window_found", running != nullptr ? "true" : "false"}});
    return 0;
}

}  // namespace velmo::windows
