#include "diagnostics/private_namespace.h"

#include <sddl.h>

#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows {

namespace {

template <typename Function>
void bind(HMODULE module, Function& function, const char* name) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

UniqueLocalMemory<> sid_from_text(const wchar_t* text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text, &sid)) return nullptr;
    return UniqueLocalMemory<>(sid);
}

}  // namespace

NamespaceFunctions kernel32_namespace_functions() {
    NamespaceFunctions functions;
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return functions;
    bind(kernel32, functions.create_boundary, "CreateBoundaryDescriptorW");
    bind(kernel32, functions.add_sid, "AddSIDToBoundaryDescriptor");
    bind(kernel32, functions.add_label, "AddIntegrityLabelToBoundaryDescriptor");
    bind(kernel32, functions.create, "CreatePrivateNamespaceW");
    bind(kernel32, functions.open, "OpenPrivateNamespaceW");
    bind(kernel32, functions.delete_boundary, "DeleteBoundaryDescriptor");
    bind(kernel32, functions.close, "ClosePrivateNamespace");
    return functions;
}

PrivateNamespace::PrivateNamespace(const NamespaceFunctions& functions, const std::wstring& user_sid)
    : functions_(functions) {
    const NamespaceFunctions& f = functions_;
    if (!f.create_boundary || !f.add_sid || !f.add_label || !f.create || !f.open || !f.delete_boundary ||
        !f.close || user_sid.empty()) {
        return;
    }
    const UniqueLocalMemory<> user = sid_from_text(user_sid.c_str());
    const UniqueLocalMemory<> medium = sid_from_text(kMediumLabelSid);
    if (!user || !medium) return;
    HANDLE boundary = f.create_boundary(kPrivateNamespaceAlias, 0);
    if (boundary == nullptr) return;
    if (f.add_sid(&boundary, user.get()) && f.add_label(&boundary, medium.get())) {
        // Only this user may open it; whoever of them made it first, the others open it.
        const UniqueLocalMemory<> descriptor = security_descriptor(L"D:P(A;;GA;;;" + user_sid + L")");
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
        if (descriptor) handle_ = f.create(&attributes, boundary, kPrivateNamespaceAlias);
        if (handle_ == nullptr && descriptor && GetLastError() == ERROR_ALREADY_EXISTS)
            handle_ = f.open(boundary, kPrivateNamespaceAlias);
    }
    f.delete_boundary(boundary);
}

PrivateNamespace::~PrivateNamespace() {
    if (handle_ != nullptr) functions_.close(handle_, 0);
}

std::wstring PrivateNamespace::object_name(std::wstring_view name, std::wstring_view fallback) const {
    if (!available()) return std::wstring(fallback);
    return std::wstring(kPrivateNamespaceAlias) + L"\\" + std::wstring(name);
}

const PrivateNamespace& user_private_namespace() {
    // Never destroyed: objects in it are used until the process ends.
    static const PrivateNamespace* const instance =
        new PrivateNamespace(kernel32_namespace_functions(), current_user_sid());
    return *instance;
}

}  // namespace velmo::windows
