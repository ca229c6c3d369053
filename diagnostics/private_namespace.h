// The user's private object namespace for Velmo's session-wide names (the single-instance guard,
// the first receiver's window record, the log's append mutex). Its boundary carries the user's
// SID and the Medium integrity label, so a process of another user or below medium integrity can
// neither create nor open it: nothing in it can have been made first by one. Bound from kernel32
// at run time (Wine 8 has no boundary descriptors); where it cannot be had, the callers keep their
// names in Local\ and check who made what they find there.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace velmo::windows {

struct NamespaceFunctions {
    decltype(&CreateBoundaryDescriptorW) create_boundary = nullptr;
    decltype(&AddSIDToBoundaryDescriptor) add_sid = nullptr;
    decltype(&AddIntegrityLabelToBoundaryDescriptor) add_label = nullptr;
    decltype(&CreatePrivateNamespaceW) create = nullptr;
    decltype(&OpenPrivateNamespaceW) open = nullptr;
    decltype(&DeleteBoundaryDescriptor) delete_boundary = nullptr;
    decltype(&ClosePrivateNamespace) close = nullptr;
};
// kernel32's, those it has.
NamespaceFunctions kernel32_namespace_functions();

inline constexpr wchar_t kPrivateNamespaceAlias[] = L"Velmo";
inline constexpr wchar_t kMediumLabelSid[] = L"S-1-16-8192";

class PrivateNamespace {
public:
    // Created for the user (a string SID), or opened when one of this user's processes made it.
    PrivateNamespace(const NamespaceFunctions& functions, const std::wstring& user_sid);
    PrivateNamespace(const PrivateNamespace&) = delete;
    PrivateNamespace& operator=(const PrivateNamespace&) = delete;
    ~PrivateNamespace();

    bool available() const { return handle_ != nullptr; }
    // "Velmo\<name>" inside it, or fallback when it is not available.
    std::wstring object_name(std::wstring_view name, std::wstring_view fallback) const;

private:
    NamespaceFunctions functions_;
    HANDLE handle_ = nullptr;
};

// The process's own, for the current user, made on first use and kept for the process's life.
const PrivateNamespace& user_private_namespace();

}  // namespace velmo::windows
