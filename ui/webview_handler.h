// One COM object for every WebView2 completion and event handler: Invoke forwards its
// arguments to a function, which holds only a weak reference to the UI, so a handler that
// fires after the UI is gone does nothing. Always S_OK, and nothing escapes into WebView2.
#pragma once

#include <windows.h>

#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <memory>

#include "diagnostics/com_owners.h"

namespace velmo::windows {

template <class Interface, class... Args>
class WebViewHandler : public Interface {
public:
    using Function = std::function<void(Args...)>;

    static Microsoft::WRL::ComPtr<Interface> make(Function function) {
        return adopt<Interface>(new WebViewHandler(std::move(function)));
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid != __uuidof(IUnknown) && riid != __uuidof(Interface)) return E_NOINTERFACE;
        *object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            function_(args...);
        } catch (...) {
        }
        return S_OK;
    }

private:
    explicit WebViewHandler(Function function) : function_(std::move(function)) {}
    virtual ~WebViewHandler() = default;
    Function function_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace velmo::windows
