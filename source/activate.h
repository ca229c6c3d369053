// The object Frame Server creates from our CLSID: an attribute store whose ActivateObject makes
// the media source, hands out the same one while it runs and a new one after it was shut down
// (Frame Server may activate the same object again), as Microsoft's virtual-camera sample does.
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
    // Shuts the source down (if one was made) and forgets it; S_OK.
    HRESULT STDMETHODCALLTYPE ShutdownObject() override;
    // Forgets the source without shutting it down (whoever holds it owns it now); S_OK.
    HRESULT STDMETHODCALLTYPE DetachObject() override;

private:
    const ActivationOptions options_;
    // Two threads may activate at once (threading model Both): both get the one running source.
    std::mutex activate_mutex_;
    Microsoft::WRL::ComPtr<VelmoMediaSource> source_;  // guarded by activate_mutex_
};

}  // namespace velmo::source
