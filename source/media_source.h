// The live media source Frame Server activates: one NV12 1920x1080 30 fps stream, a sensor
// profile that says so, and the companion interfaces Frame Server asks for, most of which
// refuse in a fixed way.
#pragma once

#include <windows.h>

#include <mferror.h>
#include <mfidl.h>
#include <wrl/client.h>

#include <mutex>

#include "platform/media_source_interfaces.h"
#include "source/media_stream.h"
#include "source/module.h"
#include "source/sensor_profiles.h"

namespace velmo::source {

enum class SourceState { uninitialized, stopped, started, shut_down };

class VelmoMediaSource : public IMFMediaSourceEx,
                         public IMFGetService,
                         public IKsControl,
                         public IMFSampleAllocatorControl,
                         public ComObject {
public:
    VelmoMediaSource() = default;

    // With the activation's attributes: copies them, adds the sensor profiles, makes the stream.
    HRESULT initialize(IMFAttributes* activation_attributes, const SensorProfileFunctions& sensors,
                       const StreamOptions& stream_options);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    // IMFMediaEventGenerator
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override;
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override;
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override;
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                         const PROPVARIANT* value) override;
    // IMFMediaSource
    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* characteristics) override;
    HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override;
    HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                                    const PROPVARIANT* start_position) override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    // Pause and SetD3DManager have fixed answers, but only before Shutdown.
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Shutdown() override;
    // IMFMediaSourceEx
    HRESULT STDMETHODCALLTYPE GetSourceAttributes(IMFAttributes** attributes) override;
    HRESULT STDMETHODCALLTYPE GetStreamAttributes(DWORD stream, IMFAttributes** attributes) override;
    HRESULT STDMETHODCALLTYPE SetD3DManager(IUnknown*) override;  // never used
    // IMFGetService
    HRESULT STDMETHODCALLTYPE GetService(REFGUID service, REFIID riid, void** object) override;
    // IKsControl: no KS property, method or event is supported.
    HRESULT STDMETHODCALLTYPE KsProperty(PKSPROPERTY, ULONG, LPVOID, ULONG, ULONG* returned) override;
    HRESULT STDMETHODCALLTYPE KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG* returned) override;
    HRESULT STDMETHODCALLTYPE KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG* returned) override;
    // IMFSampleAllocatorControl
    HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD stream, IUnknown* allocator) override;
    HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD stream, DWORD* input_stream,
                                                MFSampleAllocatorUsage* usage) override;

    // Whether Shutdown has run (the activation's release asks).
    bool shut_down();

private:
    using Lock = std::lock_guard<std::mutex>;
    bool unavailable() const { return state_ == SourceState::shut_down || !events_ || !stream_; }
    // MF_E_SHUTDOWN once shut down, else the call's fixed answer.
    HRESULT fixed_answer(HRESULT answer);

    std::mutex mutex_;  // every member below; taken before the stream's
    SourceState state_ = SourceState::uninitialized;
    Microsoft::WRL::ComPtr<IMFMediaEventQueue> events_;
    Microsoft::WRL::ComPtr<IMFAttributes> attributes_;
    Microsoft::WRL::ComPtr<IMFPresentationDescriptor> descriptor_;
    Microsoft::WRL::ComPtr<VelmoMediaStream> stream_;
};

}  // namespace velmo::source
