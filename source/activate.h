// The object Frame Server creates from our CLSID: an attribute store whose ActivateObject
// makes the one media source (and hands out the same one on every later call).
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <wrl/client.h>

#include <mutex>

#include "source/attribute_forwarding.h"
#include "source/media_source.h"
#include "source/module.h"
#include "source/sensor_profiles.h"

namespace velmo::source {

// What activation passes on; the defaults are the system's.
struct ActivationOptions {
    const SensorProfileFunctions* sensors = nullptr;  // null: mfsensorgroup.dll, bound on first use
    StreamOptions stream;
};

class VelmoActivate : public AttributeForwarding<IMFActivate>, public ComObject {
public:
    explicit VelmoActivate(ActivationOptions options = {}) : options_(std::move(options)) {}
    ~VelmoActivate() override;
    // The empty attribute store every call below forwards to.
    HRESULT initialize();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    // IMFActivate
    HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE ShutdownObject() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DetachObject() override { return E_NOTIMPL; }

private:
    const ActivationOptions options_;
    // Two threads may activate at once (threading model Both): both get the one source.
    std::mutex activate_mutex_;
    Microsoft::WRL::ComPtr<VelmoMediaSource> source_;  // guarded by activate_mutex_
};

}  // namespace velmo::source
