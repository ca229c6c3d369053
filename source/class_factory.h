// The class object of our one CLSID: a fresh factory per DllGetClassObject call, making
// activation objects.
#pragma once

#include <windows.h>

#include "source/module.h"

namespace velmo::source {

class VelmoClassFactory : public IClassFactory, public ComObject {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        lock_server(lock != FALSE);
        return S_OK;
    }
};

// The body of the DllGetClassObject export.
HRESULT get_class_object(REFCLSID clsid, REFIID riid, void** object);

}  // namespace velmo::source
