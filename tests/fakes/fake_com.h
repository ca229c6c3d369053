// The COM plumbing every fake shares.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <utility>

#include "diagnostics/com_owners.h"

namespace velmo::windows::test {

using Microsoft::WRL::ComPtr;

// The reference count every fake shares with our COM objects.
using FakeRefCount = RefCount;

// The new object's own reference is handed over.
template <typename T, typename... Args>
ComPtr<T> make_fake(Args&&... args) {
    // The fake is built straight from the forwarded arguments, so a ComPtr passed as a temporary
    // or through std::move is moved into it instead of being counted once more. The raw pointer
    // then goes through adopt(), not through ComPtr's own constructor: that constructor calls
    // AddRef, which would leave one reference too many and keep the fake alive after its last
    // holder let go. The static type stays T, so a test can set the fake's public fields before
    // handing it on. Code that fills a COM out-parameter calls Detach() on the result, which
    // passes this one reference to the caller.
    return adopt(new T(std::forward<Args>(args)...));
}

// IUnknown answering the listed interfaces with this object.
#define VELMO_FAKE_UNKNOWN(Primary, ...)                                            \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override { \
        if (object == nullptr) return E_POINTER;                                    \
        *object = nullptr;                                                          \
        for (const IID& id : {__uuidof(IUnknown), __VA_ARGS__}) {                   \
            if (riid == id) {                                                       \
                *object = static_cast<Primary*>(this);                              \
                AddRef();                                                           \
                return S_OK;                                                        \
            }                                                                       \
        }                                                                           \
        return E_NOINTERFACE;                                                       \
    }                                                                               \
    ULONG STDMETHODCALLTYPE AddRef() override {                                     \
        return add_ref();                                                           \
    }                                                                               \
    ULONG STDMETHODCALLTYPE Release() override {                                    \
        return release();                                                           \
    }

}  // namespace velmo::windows::test
