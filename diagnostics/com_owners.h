// Owning a COM reference or a PROPVARIANT that Windows or `new` handed over.
#pragma once

#include <windows.h>

#include <propidl.h>
#include <wrl/client.h>

#include <atomic>
#include <utility>

namespace velmo::windows {

// Takes over a reference the caller already owns (a new object's first, one an API returned
// through an array or a struct) without adding one: MinGW-w64's ComPtr::Attach adds one, so it
// cannot do this.
template <class T>
Microsoft::WRL::ComPtr<T> adopt(T* owned) {
    Microsoft::WRL::ComPtr<T> pointer;
    *pointer.GetAddressOf() = owned;
    return pointer;
}

// The reference count of our COM objects and of the tests' fakes: it starts at one (the
// creator's) and the object is deleted when the last reference goes. refs() lets a test see that
// nothing leaked.
class RefCount {
public:
    RefCount() = default;
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;
    virtual ~RefCount() = default;
    ULONG refs() const { return refs_; }

protected:
    ULONG add_ref() { return ++refs_; }
    ULONG release() {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> refs_{1};
};

// A PROPVARIANT that is cleared when it goes; put() clears it and lends it to an API to fill.
class UniquePropVariant {
public:
    UniquePropVariant() { PropVariantInit(&value_); }
    UniquePropVariant(const UniquePropVariant&) = delete;
    UniquePropVariant& operator=(const UniquePropVariant&) = delete;
    ~UniquePropVariant() { PropVariantClear(&value_); }

    PROPVARIANT* put() {
        PropVariantClear(&value_);
        return &value_;
    }
    const PROPVARIANT& get() const { return value_; }
    const PROPVARIANT* operator->() const { return &value_; }

private:
    PROPVARIANT value_;
};

}  // namespace velmo::windows
