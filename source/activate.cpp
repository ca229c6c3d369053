#include "source/activate.h"

#include <mfapi.h>

#include "diagnostics/com_owners.h"

namespace velmo::source {

VelmoActivate::~VelmoActivate() {
    // A source handed out and still running outlives its activation: the caller broke the
    // contract. One never made, or shut down, is the normal end.
    if (source_ && !source_->shut_down())
        debug_line(
            L"VelmoVirtualCameraSource: IMFActivate released without shutting down the returned media source\n");
}

HRESULT VelmoActivate::initialize() {
    return MFCreateAttributes(&store_, 8);
}

HRESULT VelmoActivate::QueryInterface(REFIID riid, void** object) {
    auto* activate = static_cast<IMFActivate*>(this);
    return query_table(riid, object,
                       {{&__uuidof(IUnknown), activate},
                        {&__uuidof(IMFActivate), activate},
                        {&__uuidof(IMFAttributes), static_cast<IMFAttributes*>(activate)}});
}

HRESULT VelmoActivate::ActivateObject(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    std::lock_guard lock(activate_mutex_);
    // A source that was shut down answers MF_E_SHUTDOWN to everything: the next open gets a new one.
    if (source_ && source_->shut_down()) source_.Reset();
    if (!source_) {
        const auto made = windows::adopt(create_object<VelmoMediaSource>());
        if (!made) return E_OUTOFMEMORY;
        const SensorProfileFunctions& sensors =
            options_.sensors != nullptr ? *options_.sensors : system_sensor_profile_functions();
        const HRESULT hr = made->initialize(store_.Get(), sensors, options_.stream);
        if (FAILED(hr)) return hr;
        source_ = made;
    }
    const HRESULT hr = source_->QueryInterface(riid, object);
    debug_no_interface(L"media_source", riid, hr);
    return hr;
}

HRESULT VelmoActivate::ShutdownObject() {
    Microsoft::WRL::ComPtr<VelmoMediaSource> source;
    {
        std::lock_guard lock(activate_mutex_);
        source.Swap(source_);
    }
    // Outside the lock: the source's Shutdown takes its own locks and releases its stream.
    if (source) source->Shutdown();
    return S_OK;
}

HRESULT VelmoActivate::DetachObject() {
    std::lock_guard lock(activate_mutex_);
    source_.Reset();
    return S_OK;
}

}  // namespace velmo::source
