// Owning wrappers: Win32 kernel handles closed with CloseHandle, and the other things Win32
// hands out to be freed (registry keys, LocalAlloc and CoTaskMemAlloc memory, loaded modules).
#pragma once

#include <windows.h>

#include <objbase.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velmo::windows {

class UniqueHandle {
public:
    UniqueHandle() = default;
    // Takes ownership; INVALID_HANDLE_VALUE is stored as null.
    explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    // Closes what it holds and lends its slot to an API that returns a handle through a pointer
    // (and leaves null there on failure): OpenProcessToken(..., token.put()).
    HANDLE* put() {
        reset();
        return &handle_;
    }

private:
    HANDLE handle_ = nullptr;
};

// Lends a std::unique_ptr owner's slot to an API that returns the pointer through a pointer;
// the owner takes what was written when the call's full expression ends:
// RegOpenKeyExW(..., out_param(key)).
template <class Owner>
class OutParam {
public:
    explicit OutParam(Owner& owner) : owner_(owner) {}
    OutParam(const OutParam&) = delete;
    OutParam& operator=(const OutParam&) = delete;
    ~OutParam() { owner_.reset(raw_); }
    operator typename Owner::pointer*() { return &raw_; }

private:
    Owner& owner_;
    typename Owner::pointer raw_ = nullptr;
};
template <class Owner>
OutParam<Owner> out_param(Owner& owner) {
    return OutParam<Owner>(owner);
}

struct RegistryKeyCloser {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKeyCloser>;

struct LocalMemoryFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
template <class T = void>
using UniqueLocalMemory = std::unique_ptr<T, LocalMemoryFreer>;

// The security descriptor an SDDL text describes, owned; null (GetLastError says why) when the
// text is refused.
inline UniqueLocalMemory<> security_descriptor(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    return UniqueLocalMemory<>(descriptor);
}

struct TaskMemoryFreer {
    void operator()(void* memory) const { CoTaskMemFree(memory); }
};
template <class T>
using UniqueTaskMemory = std::unique_ptr<T, TaskMemoryFreer>;

struct LibraryFreer {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueLibrary = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer>;

}  // namespace velmo::windows
