/*
 * Leads COM from the CLSID to an activation object in two steps: get_class_object makes a factory
 * for the one known CLSID, and the factory's CreateInstance makes and initializes a new
 * VelmoActivate. Neither step keeps what it made, so the caller's reference alone decides how long
 * each object lives.
 */
#include "source/class_factory.h"

#include <wrl/client.h>

#include "diagnostics/com_owners.h"
#include "source/activate.h"

namespace velmo::source {

HRESULT VelmoClassFactory::QueryInterface(REFIID riid, void** object) {
    auto* factory = static_cast<IClassFactory*>(this);
    return query_table(riid, object, {{&__uuidof(IUnknown), factory}, {&__uuidof(IClassFactory), factory}});
}

HRESULT VelmoClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The object has no support for an outer IUnknown, so aggregation is refused before anything
    // is made.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    const auto activate = windows::adopt(create_object<VelmoActivate>());
    if (!activate) return E_OUTOFMEMORY;
    HRESULT hr = activate->initialize();
    if (FAILED(hr)) return hr;
    // The local pointer lets go on return. The object lives on through the reference given out
    // here, or is destroyed at once if riid is not supported.
    hr = activate->QueryInterface(riid, object);
    debug_no_interface(L"activation", riid, hr);
    return hr;
}

HRESULT get_class_object(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != kMediaSourceClsid) return CLASS_E_CLASSNOTAVAILABLE;
    const auto factory = windows::adopt(create_object<VelmoClassFactory>());
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(riid, object);
    debug_no_interface(L"class_factory", riid, hr);
    return hr;
}

}  // namespace velmo::source
