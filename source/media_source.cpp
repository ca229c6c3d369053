#include "source/media_source.h"

#include <mfapi.h>
#include <mferror.h>

#include "diagnostics/com_owners.h"

namespace velmo::source {

using Microsoft::WRL::ComPtr;

HRESULT VelmoMediaSource::QueryInterface(REFIID riid, void** object) {
    // The class inherits IUnknown along several paths. One fixed base pointer answers for it, as
    // COM identity requires the same IUnknown pointer each time.
    auto* source = static_cast<IMFMediaSourceEx*>(this);
    return query_table(
        riid, object,
        {{&__uuidof(IUnknown), source},
         {&__uuidof(IMFMediaEventGenerator), source},
         {&__uuidof(IMFMediaSource), source},
         {&__uuidof(IMFMediaSourceEx), source},
         {&__uuidof(IMFGetService), static_cast<IMFGetService*>(this)},
         {&__uuidof(IKsControl), static_cast<IKsControl*>(this)},
         {&__uuidof(IMFSampleAllocatorControl), static_cast<IMFSampleAllocatorControl*>(this)}});
}

HRESULT VelmoMediaSource::initialize(IMFAttributes* activation_attributes,
                                     const SensorProfileFunctions& sensors,
                                     const StreamOptions& stream_options) {
    Lock lock(mutex_);
    HRESULT hr = MFCreateAttributes(&attributes_, 8);
    if (SUCCEEDED(hr) && activation_attributes != nullptr)
        hr = activation_attributes->CopyAllItems(attributes_.Get());
    ComPtr<IMFSensorProfileCollection> profiles;
    if (SUCCEEDED(hr)) hr = create_profile_collection(sensors, &profiles);
    if (SUCCEEDED(hr))
        hr = attributes_->SetUnknown(platform::MF_DEVICEMFT_SENSORPROFILE_COLLECTION, profiles.Get());
    if (SUCCEEDED(hr)) hr = MFCreateEventQueue(&events_);
    if (SUCCEEDED(hr)) {
        StreamOptions options = stream_options;
        options.token = read_pipe_token(attributes_.Get());
        // Without a token there is no pipe to find: the camera shows placeholders, and says why.
        debug_stage(options.token.route == pipe::TokenRoute::camera_attributes
                        ? L"pipe_token_camera_attributes"
                        : L"pipe_token_missing_placeholders_only",
                    S_OK);
        stream_ = windows::adopt(create_object<VelmoMediaStream>(options));
        if (!stream_) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) hr = stream_->initialize(static_cast<IMFMediaSource*>(this));
    ComPtr<IMFStreamDescriptor> stream_descriptor;
    if (SUCCEEDED(hr)) hr = stream_->descriptor(&stream_descriptor);
    IMFStreamDescriptor* descriptors[] = {stream_descriptor.Get()};
    if (SUCCEEDED(hr)) hr = MFCreatePresentationDescriptor(1, descriptors, &descriptor_);
    if (SUCCEEDED(hr)) {
        state_ = SourceState::stopped;
    } else if (stream_) {
        // The stream holds this source: break the cycle of a half-built pair.
        stream_->shutdown();
        stream_.Reset();
    }
    return hr;
}

HRESULT VelmoMediaSource::GetEvent(DWORD flags, IMFMediaEvent** event) {
    ComPtr<IMFMediaEventQueue> events;
    {
        Lock lock(mutex_);
        if (unavailable()) return MF_E_SHUTDOWN;
        // The local reference keeps the queue alive if Shutdown releases events_ during the wait;
        // the queue's own Shutdown then ends the wait with an error.
        events = events_;
    }
    return events->GetEvent(flags, event);  // may block: never under the lock
}

HRESULT VelmoMediaSource::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
    // Holding the lock is fine here, unlike in GetEvent: the call only registers the callback and
    // returns.
    Lock lock(mutex_);
    if (unavailable()) return MF_E_SHUTDOWN;
    return events_->BeginGetEvent(callback, state);
}

HRESULT VelmoMediaSource::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
    Lock lock(mutex_);
    if (unavailable()) return MF_E_SHUTDOWN;
    return events_->EndGetEvent(result, event);
}

HRESULT VelmoMediaSource::QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                     const PROPVARIANT* value) {
    Lock lock(mutex_);
    if (unavailable()) return MF_E_SHUTDOWN;
    return events_->QueueEventParamVar(type, extended, status, value);
}

HRESULT VelmoMediaSource::GetCharacteristics(DWORD* characteristics) {
    if (characteristics == nullptr) return E_POINTER;
    Lock lock(mutex_);
    if (unavailable()) return MF_E_SHUTDOWN;
    *characteristics = MFMEDIASOURCE_IS_LIVE;
    return S_OK;
}

HRESULT VelmoMediaSource::CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) {
    if (descriptor == nullptr) return E_POINTER;
    Lock lock(mutex_);
    *descriptor = nullptr;
    if (unavailable()) return MF_E_SHUTDOWN;
    // The client gets a clone, so selecting or deselecting streams on it leaves the source's own
    // descriptor as it was.
    return descriptor_->Clone(descriptor);
}

// Checks the client's descriptor fully before changing anything: it must have exactly one stream,
// selected and with a current media type. May also be called while started, for example to change
// the media type.
HRESULT VelmoMediaSource::Start(IMFPresentationDescriptor* descriptor, const GUID* time_format,
                                const PROPVARIANT* start_position) {
    if (descriptor == nullptr || start_position == nullptr) return E_INVALIDARG;
    // Null and GUID_NULL both mean the default 100-nanosecond time format, the only one accepted.
    if (time_format != nullptr && *time_format != GUID_NULL) return MF_E_UNSUPPORTED_TIME_FORMAT;
    Lock lock(mutex_);
    if (unavailable()) return MF_E_SHUTDOWN;

    DWORD count = 0;
    HRESULT hr = descriptor->GetStreamDescriptorCount(&count);
    if (SUCCEEDED(hr) && count != 1) hr = E_INVALIDARG;
    BOOL selected = FALSE;
    ComPtr<IMFStreamDescriptor> stream_descriptor;
    if (SUCCEEDED(hr)) hr = descriptor->GetStreamDescriptorByIndex(0, &selected, &stream_descriptor);
    if (SUCCEEDED(hr) && !selected) hr = E_INVALIDARG;
    ComPtr<IMFMediaTypeHandler> handler;
    ComPtr<IMFMediaType> media_type;
    if (SUCCEEDED(hr)) hr = stream_descriptor->GetMediaTypeHandler(&handler);
    if (SUCCEEDED(hr)) hr = handler->GetCurrentMediaType(&media_type);
    if (FAILED(hr)) return hr;

    const SourceState previous = state_;
    // Selects on the source's own descriptor, as the client's is a separate clone.
    hr = descriptor_->SelectStream(0);
    if (SUCCEEDED(hr)) {
        PROPVARIANT stream{};
        stream.vt = VT_UNKNOWN;
        // A borrowed pointer: the PROPVARIANT is never cleared here, so no reference may be
        // released for it.
        stream.punkVal = static_cast<IMFMediaStream*>(stream_.Get());
        // The client must learn of the stream before it starts. A first start, or one after Stop,
        // announces MENewStream; a start while already started announces MEUpdatedStream.
        hr = events_->QueueEventParamVar(previous == SourceState::started ? MEUpdatedStream : MENewStream,
                                         GUID_NULL, S_OK, &stream);
    }
    if (SUCCEEDED(hr)) hr = stream_->start(media_type.Get(), true);
    if (SUCCEEDED(hr)) {
        PROPVARIANT time{};
        time.vt = VT_I8;
        // The start time is the current system time in 100-nanosecond units, not a position asked
        // for by the client, since a live source cannot seek.
        time.hVal.QuadPart = MFGetSystemTime();
        hr = events_->QueueEventParamVar(MESourceStarted, GUID_NULL, S_OK, &time);
    }
    if (SUCCEEDED(hr)) state_ = SourceState::started;
    debug_stage(L"IMFMediaSource::Start", hr);
    return hr;
}

HRESULT VelmoMediaSource::Stop() {
    Lock lock(mutex_);
    if (unavailable()) return MF_E_SHUTDOWN;
    // A repeated Stop succeeds without queuing a second MESourceStopped.
    if (state_ == SourceState::stopped) {
        debug_stage(L"IMFMediaSource::Stop(already stopped)", S_OK);
        return S_OK;
    }
    if (state_ != SourceState::started) return MF_E_INVALID_STATE_TRANSITION;
    // The stream stops before the source announces its own stop, and state_ changes only when
    // every step has worked.
    HRESULT hr = stream_->stop(true);
    if (SUCCEEDED(hr)) hr = descriptor_->DeselectStream(0);
    if (SUCCEEDED(hr)) hr = events_->QueueEventParamVar(MESourceStopped, GUID_NULL, S_OK, nullptr);
    if (SUCCEEDED(hr)) state_ = SourceState::stopped;
    debug_stage(L"IMFMediaSource::Stop", hr);
    return hr;
}

bool VelmoMediaSource::shut_down() {
    Lock lock(mutex_);
    return state_ == SourceState::shut_down;
}

HRESULT VelmoMediaSource::Shutdown() {
    Lock lock(mutex_);
    // Further calls do nothing and succeed. The null checks below also allow shutting down a
    // source whose initialize failed or never ran.
    if (state_ == SourceState::shut_down) return S_OK;
    state_ = SourceState::shut_down;
    // Comes before the event queue is shut down and makes the stream give up its hold on this
    // source; just resetting stream_ would leave the cycle in place.
    if (stream_) stream_->shutdown();
    stream_.Reset();
    if (events_) events_->Shutdown();
    events_.Reset();
    descriptor_.Reset();
    attributes_.Reset();
    debug_stage(L"IMFMediaSource::Shutdown", S_OK);
    return S_OK;
}

HRESULT VelmoMediaSource::GetSourceAttributes(IMFAttributes** attributes) {
    if (attributes == nullptr) return E_POINTER;
    Lock lock(mutex_);
    *attributes = nullptr;
    if (unavailable()) return MF_E_SHUTDOWN;
    // Hands out the store itself with an added reference, not a copy, so the client's changes show
    // up in the source.
    return attributes_.CopyTo(attributes);
}

HRESULT VelmoMediaSource::GetStreamAttributes(DWORD stream, IMFAttributes** attributes) {
    if (attributes == nullptr) return E_POINTER;
    Lock lock(mutex_);
    *attributes = nullptr;
    if (unavailable()) return MF_E_SHUTDOWN;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    return stream_->attributes(attributes);
}

// Shutdown overrides the given answer: Pause gives MF_E_INVALID_STATE_TRANSITION on a running
// source but MF_E_SHUTDOWN on one that was shut down.
HRESULT VelmoMediaSource::fixed_answer(HRESULT answer) {
    Lock lock(mutex_);
    return state_ == SourceState::shut_down ? MF_E_SHUTDOWN : answer;
}

HRESULT VelmoMediaSource::Pause() {
    return fixed_answer(MF_E_INVALID_STATE_TRANSITION);
}

// Reports success without keeping the manager.
HRESULT VelmoMediaSource::SetD3DManager(IUnknown*) {
    return fixed_answer(S_OK);
}

HRESULT VelmoMediaSource::GetService(REFGUID, REFIID, void** object) {
    if (object != nullptr) *object = nullptr;
    return fixed_answer(MF_E_UNSUPPORTED_SERVICE);
}

HRESULT VelmoMediaSource::KsProperty(PKSPROPERTY, ULONG, LPVOID, ULONG, ULONG* returned) {
    if (returned != nullptr) *returned = 0;
    // ERROR_SET_NOT_FOUND tells the caller that the property set is not supported, whichever set
    // was asked for; methods and events below answer alike.
    return fixed_answer(HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
}

HRESULT VelmoMediaSource::KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG* returned) {
    if (returned != nullptr) *returned = 0;
    return fixed_answer(HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
}

HRESULT VelmoMediaSource::KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG* returned) {
    if (returned != nullptr) *returned = 0;
    return fixed_answer(HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
}

HRESULT VelmoMediaSource::SetDefaultAllocator(DWORD stream, IUnknown* allocator) {
    Lock lock(mutex_);
    if (unavailable()) return MF_E_SHUTDOWN;
    // The stream number is checked before the allocator, so stream 1 with a null allocator gives
    // MF_E_INVALIDSTREAMNUMBER, not E_POINTER.
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    if (allocator == nullptr) return E_POINTER;
    return stream_->set_allocator(allocator);
}

// Tells the client to supply the allocator, which then arrives through SetDefaultAllocator. Both
// outputs are written only on success.
HRESULT VelmoMediaSource::GetAllocatorUsage(DWORD stream, DWORD* input_stream,
                                            MFSampleAllocatorUsage* usage) {
    if (input_stream == nullptr || usage == nullptr) return E_POINTER;
    Lock lock(mutex_);
    if (unavailable()) return MF_E_SHUTDOWN;
    if (stream != 0) return MF_E_INVALIDSTREAMNUMBER;
    *input_stream = 0;
    *usage = MFSampleAllocatorUsage_UsesProvidedAllocator;
    return S_OK;
}

}  // namespace velmo::source
