#include "source/media_stream.h"

#include <mferror.h>

#include <cstring>
#include <cwchar>

#include "diagnostics/com_owners.h"
#include "diagnostics/d3d11_texture.h"
#include "source/source_rules.h"

namespace velmo::source {

using Microsoft::WRL::ComPtr;

namespace {

// Milliseconds since the system started, so changes to the wall clock don't disturb the waits that
// the frame client times with it.
std::uint64_t tick_ms() {
    return GetTickCount64();
}

// The one published media type, its attributes in the documented order.
HRESULT create_media_type(IMFMediaType** type) {
    ComPtr<IMFMediaType> made;
    HRESULT hr = MFCreateMediaType(&made);
    UINT32 size = 0;
    // NV12 stores a full-size luma plane plus chroma at half that size, so 1920x1080 gives 1920 *
    // 1080 * 3 / 2 = 3,110,400 bytes. The same figure is published below as the fixed sample size.
    if (SUCCEEDED(hr)) hr = MFCalculateImageSize(MFVideoFormat_NV12, kWidth, kHeight, &size);
    if (SUCCEEDED(hr)) hr = made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = made->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(made.Get(), MF_MT_FRAME_SIZE, kWidth, kHeight);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_DEFAULT_STRIDE, kWidth);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_SAMPLE_SIZE, size);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(made.Get(), MF_MT_FRAME_RATE, 30, 1);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(made.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr)) hr = made->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(kAverageBitrate));
    if (SUCCEEDED(hr)) *type = made.Detach();
    return hr;
}

// Usage and CPU access must fit together: the staging texture asks for read access so that it can
// be mapped, while the default-usage texture takes 0 and is touched by the GPU only.
D3D11_TEXTURE2D_DESC nv12_description(D3D11_USAGE usage, UINT cpu_access) {
    D3D11_TEXTURE2D_DESC d = windows::texture_description(kWidth, kHeight, DXGI_FORMAT_NV12);
    d.Usage = usage;
    d.CPUAccessFlags = cpu_access;
    return d;
}

}  // namespace

VelmoMediaStream::VelmoMediaStream(const StreamOptions& options)
    : frame_client_(options.opener ? options.opener() : nullptr, options.pipe_name, tick_ms,
                    options.reply_wait_ms, options.token),
      upload_placeholder_(options.upload_placeholder) {}

// Covers a stream that is released without shutdown having run; after a shutdown the client has
// already been disconnected once.
VelmoMediaStream::~VelmoMediaStream() {
    frame_client_.disconnect();
}

// IUnknown is reachable through both IMFMediaStream2 and IMFAsyncCallback, so a direct cast would
// be ambiguous. Going through IMFMediaStream2 each time gives callers the same IUnknown pointer,
// which COM uses to compare object identity.
HRESULT VelmoMediaStream::QueryInterface(REFIID riid, void** object) {
    auto* unknown = static_cast<IUnknown*>(static_cast<IMFMediaStream2*>(this));
    return query_table(riid, object,
                       {{&__uuidof(IUnknown), unknown},
                        {&__uuidof(IMFMediaEventGenerator), static_cast<IMFMediaEventGenerator*>(this)},
                        {&__uuidof(IMFMediaStream), static_cast<IMFMediaStream*>(this)},
                        {&__uuidof(IMFMediaStream2), static_cast<IMFMediaStream2*>(this)},
                        {&__uuidof(IMFAsyncCallback), static_cast<IMFAsyncCallback*>(this)}});
}

// Builds attributes, media type, descriptor and event queue in that order, stopping at the first
// failure. The source is stored last, so GetMediaSource answers only after complete success. That
// reference and the source's own pointer to this stream form a cycle, which shutdown breaks by
// resetting source_.
HRESULT VelmoMediaStream::initialize(IMFMediaSource* source) {
    Lock lock(mutex_);
    HRESULT hr = MFCreateAttributes(&attributes_, 4);
    if (SUCCEEDED(hr))
        hr = attributes_->SetGUID(platform::MF_DEVICESTREAM_STREAM_CATEGORY, platform::PINNAME_VIDEO_CAPTURE);
    if (SUCCEEDED(hr)) hr = attributes_->SetUINT32(platform::MF_DEVICESTREAM_STREAM_ID, 0);
    if (SUCCEEDED(hr)) hr = attributes_->SetUINT32(platform::MF_DEVICESTREAM_FRAMESERVER_SHARED, 1);
    if (SUCCEEDED(hr)) {
        hr = attributes_->SetUINT32(platform::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES,
                                    platform::MFFrameSourceTypes_Color);
    }
    if (SUCCEEDED(hr)) hr = create_media_type(&media_type_);
    IMFMediaType* types[] = {media_type_.Get()};
    if (SUCCEEDED(hr)) hr = MFCreateStreamDescriptor(0, 1, types, &descriptor_);
    // Puts the same category, id, sharing flag and frame source type on the descriptor, so a
    // client sees equal values whether it reads the descriptor or the stream attributes.
    if (SUCCEEDED(hr)) hr = attributes_->CopyAllItems(descriptor_.Get());
    ComPtr<IMFMediaTypeHandler> handler;
    DWORD count = 0;
    if (SUCCEEDED(hr)) hr = descriptor_->GetMediaTypeHandler(&handler);
    if (SUCCEEDED(hr)) hr = handler->GetMediaTypeCount(&count);
    if (SUCCEEDED(hr) && count != 1) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) hr = handler->IsMediaTypeSupported(media_type_.Get(), nullptr);
    // A descriptor doesn't select a type by itself; with this the handler already has a current
    // type when a client first looks.
    if (SUCCEEDED(hr)) hr = handler->SetCurrentMediaType(media_type_.Get());
    if (SUCCEEDED(hr)) hr = MFCreateEventQueue(&events_);
    if (SUCCEEDED(hr)) source_ = source;
    return hr;
}

// The local reference keeps the queue alive after the lock is dropped, even if shutdown resets
// events_ while this caller is still waiting.
HRESULT VelmoMediaStream::GetEvent(DWORD flags, IMFMediaEvent** event) {
    ComPtr<IMFMediaEventQueue> events;
    {
        Lock lock(mutex_);
        if (shut_down_ || !events_) return MF_E_SHUTDOWN;
        events = events_;
    }
    return events->GetEvent(flags, event);  // may block: never under the lock
}

HRESULT VelmoMediaStream::BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) {
    Lock lock(mutex_);
    if (shut_down_ || !events_) return MF_E_SHUTDOWN;
    return events_->BeginGetEvent(callback, state);
}

HRESULT VelmoMediaStream::EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) {
    Lock lock(mutex_);
    if (shut_down_ || !events_) return MF_E_SHUTDOWN;
    return events_->EndGetEvent(result, event);
}

HRESULT VelmoMediaStream::QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                     const PROPVARIANT* value) {
    Lock lock(mutex_);
    if (shut_down_ || !events_) return MF_E_SHUTDOWN;
    return events_->QueueEventParamVar(type, extended, status, value);
}

// The null check comes before the lock because it needs no shared state. After that the output is
// cleared first, so a caller that gets MF_E_SHUTDOWN doesn't keep an old pointer.
HRESULT VelmoMediaStream::GetMediaSource(IMFMediaSource** source) {
    if (source == nullptr) return E_POINTER;
    Lock lock(mutex_);
    *source = nullptr;
    if (shut_down_ || !source_) return MF_E_SHUTDOWN;
    return source_.CopyTo(source);
}

HRESULT VelmoMediaStream::GetStreamDescriptor(IMFStreamDescriptor** descriptor) {
    if (descriptor == nullptr) return E_POINTER;
    Lock lock(mutex_);
    *descriptor = nullptr;
    if (shut_down_ || !descriptor_) return MF_E_SHUTDOWN;
    return descriptor_.CopyTo(descriptor);
}

HRESULT VelmoMediaStream::descriptor(IMFStreamDescriptor** descriptor) {
    return GetStreamDescriptor(descriptor);
}

// Unlike GetStreamDescriptor this has no null check, so the caller must pass a valid address. The
// result is the live attribute store with a reference added, not a copy.
HRESULT VelmoMediaStream::attributes(IMFAttributes** attributes) {
    Lock lock(mutex_);
    *attributes = nullptr;
    if (shut_down_ || !attributes_) return MF_E_SHUTDOWN;
    return attributes_.CopyTo(attributes);
}

// Reads pending_requests_, so the caller must hold the lock. The counts come out as they are at
// the time of the call: after clear_requests, not before.
void VelmoMediaStream::operation_line(const wchar_t* operation, StreamState from, StreamState to,
                                      HRESULT result) {
    // Widens the state name one character at a time, which is right for plain ASCII names only.
    // The temporary strings made in the call below live until swprintf has returned.
    const auto name = [](StreamState state) {
        const std::string_view text = stream_state_name(static_cast<std::uint32_t>(state));
        return std::wstring(text.begin(), text.end());
    };
    wchar_t line[256];
    std::swprintf(line, 256,
                  L"VelmoVirtualCameraSource: stream operation=%ls from=%ls to=%ls result=0x%08lX "
                  L"pending_requests=%llu\n",
                  operation, name(from).c_str(), name(to).c_str(), static_cast<unsigned long>(result),
                  static_cast<unsigned long long>(pending_requests_.size()));
    debug_line(line);
}

// Makes the device and staging texture used when a sample buffer is not a D3D11 texture. Creation
// runs outside the lock so that other calls aren't held up by it. Failure isn't passed on: start
// continues, and system-memory buffers then get the placeholder.
void VelmoMediaStream::prepare_own_device() {
    {
        Lock lock(mutex_);
        if (shut_down_ || own_device_ready()) return;
    }
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    ComPtr<ID3D11Texture2D> staging;
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr, 0,
                                 D3D11_SDK_VERSION, &device, nullptr, &context))) {
        debug_stage(L"stream_device_unavailable", E_FAIL);
        return;
    }
    const D3D11_TEXTURE2D_DESC description = nv12_description(D3D11_USAGE_STAGING, D3D11_CPU_ACCESS_READ);
    if (FAILED(device->CreateTexture2D(&description, nullptr, &staging))) return;
    Lock lock(mutex_);
    // The state may have changed while the lock was free. If the stream was shut down or another
    // thread installed a device first, the objects made here are simply released by their ComPtrs.
    if (shut_down_ || own_device_ready()) return;
    own_device_ = device;
    own_context_ = context;
    staging_texture_ = staging;
    // The new staging texture has no picture yet, so it must not be repeated as if it held an
    // earlier frame.
    has_staged_frame_ = false;
}

// Needs an allocator from set_allocator. A null media type keeps the current one, as
// SetStreamState does. prepare_own_device takes the lock itself, so it has to run before the lock
// is taken here.
HRESULT VelmoMediaStream::start(IMFMediaType* media_type, bool send_event) {
    prepare_own_device();
    Lock lock(mutex_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (!allocator_) return MF_E_NOT_INITIALIZED;
    if (media_type != nullptr && media_type != media_type_.Get()) {
        DWORD flags = 0;
        if (media_type_->IsEqual(media_type, &flags) != S_OK) media_type_ = media_type;
    }
    const StreamState from = state_;
    HRESULT hr = S_OK;
    const wchar_t* operation = L"start";
    // A repeated start leaves the allocator, the waiting requests and the timestamps alone, but
    // still sends the event if the caller asked for one.
    if (state_ == StreamState::running) {
        operation = L"start_already_running";
        if (send_event) hr = events_->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr);
    } else {
        // Asks for a pool of ten samples. Once clients hold all ten, AllocateSample reports
        // MF_E_SAMPLEALLOCATOR_EMPTY and requests begin to queue. If this step fails, the state
        // stays as it was.
        hr = allocator_->InitializeSampleAllocator(10, media_type_.Get());
        debug_stage(L"InitializeSampleAllocator", hr);
        if (FAILED(hr)) {
            operation = L"start_allocator_failed";
        } else {
            // Leftover requests belong to the previous run. Cancelling first also retires the old
            // ticket, so a late callback can't act on requests made after this start.
            cancel_retry();
            clear_requests();
            last_sample_time_ = 0;
            pressure_occurrences_ = 0;
            pressure_active_ = false;
            queue_full_occurrences_ = 0;
            queue_full_active_ = false;
            state_ = StreamState::running;
            if (send_event) hr = events_->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, nullptr);
        }
    }
    operation_line(operation, from, state_, hr);
    return hr;
}

// Stopping twice succeeds and sends no second event. Unlike pause, this also drops the frame
// client's connection and the remembered frames, so the next run can't show a picture from this
// one.
HRESULT VelmoMediaStream::stop(bool send_event) {
    Lock lock(mutex_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (state_ == StreamState::stopped) {
        operation_line(L"stop_already_stopped", StreamState::stopped, StreamState::stopped, S_OK);
        return S_OK;
    }
    const StreamState from = state_;
    state_ = StreamState::stopped;
    cancel_retry();
    clear_requests();
    disconnect_client();
    last_sample_time_ = 0;
    pressure_active_ = false;
    HRESULT hr = S_OK;
    if (send_event) hr = events_->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr);
    operation_line(L"stop", from, StreamState::stopped, hr);
    return hr;
}

// Takes no lock: the caller must hold it, as SetStreamState does. Only a running stream can pause.
// The waiting requests are dropped, but the client's connection and the last frame are kept.
HRESULT VelmoMediaStream::pause() {
    if (state_ != StreamState::running) return MF_E_INVALID_STATE_TRANSITION;
    state_ = StreamState::paused;
    cancel_retry();
    clear_requests();
    operation_line(L"pause", StreamState::running, StreamState::paused, S_OK);
    return S_OK;
}

// A second call does nothing and returns S_OK. The flag is set under the lock before anything is
// released, so later calls that test it return MF_E_SHUTDOWN instead of using an empty pointer.
HRESULT VelmoMediaStream::shutdown() {
    Lock lock(mutex_);
    if (shut_down_) return S_OK;
    const StreamState from = state_;
    shut_down_ = true;
    state_ = StreamState::stopped;
    cancel_retry();
    clear_requests();
    disconnect_client();
    release_heavy_objects();
    pressure_active_ = false;
    source_.Reset();
    allocator_.Reset();
    attributes_.Reset();
    descriptor_.Reset();
    media_type_.Reset();
    // A thread inside GetEvent may hold its own reference to the queue, so resetting the pointer
    // alone would not end the queue; it has to be shut down explicitly.
    if (events_) events_->Shutdown();
    events_.Reset();
    operation_line(L"shutdown", from, StreamState::stopped, S_OK);
    return S_OK;
}

// Refused while running, because the samples being delivered come from the current allocator. The
// pointer must not be null, since it is used at once.
HRESULT VelmoMediaStream::set_allocator(IUnknown* allocator) {
    Lock lock(mutex_);
    if (state_ == StreamState::running) return MF_E_INVALIDREQUEST;
    // GetAddressOf doesn't release what the ComPtr holds, so the old allocator is let go first. If
    // the new object lacks the interface, allocator_ stays empty and start returns
    // MF_E_NOT_INITIALIZED.
    allocator_.Reset();
    const HRESULT hr = allocator->QueryInterface(__uuidof(IMFVideoSampleAllocatorEx),
                                                 reinterpret_cast<void**>(allocator_.GetAddressOf()));
    debug_stage(L"SetDefaultAllocator", hr);
    return hr;
}

// Passes false for send_event, so changes made here queue no MEStreamStarted or MEStreamStopped.
// Only the paused case locks here, since start and stop take the lock themselves.
HRESULT VelmoMediaStream::SetStreamState(MF_STREAM_STATE value) {
    switch (value) {
        case MF_STREAM_STATE_RUNNING:
            return start(nullptr, false);
        case MF_STREAM_STATE_STOPPED:
            return stop(false);
        case MF_STREAM_STATE_PAUSED: {
            Lock lock(mutex_);
            if (shut_down_) return MF_E_SHUTDOWN;
            return pause();
        }
        default:
            return MF_E_INVALID_STATE_TRANSITION;
    }
}

// The state is converted by a plain cast, so the values of StreamState must stay equal to those of
// MF_STREAM_STATE.
HRESULT VelmoMediaStream::GetStreamState(MF_STREAM_STATE* value) {
    if (value == nullptr) return E_POINTER;
    Lock lock(mutex_);
    if (shut_down_) return MF_E_SHUTDOWN;
    *value = static_cast<MF_STREAM_STATE>(state_);
    return S_OK;
}

// Tries to deliver at once, but only if nobody is waiting. An empty allocator isn't an error for
// the caller: the token is queued and the call succeeds if the retry can be arranged. Other
// delivery errors are returned directly.
HRESULT VelmoMediaStream::RequestSample(IUnknown* token) {
    Lock lock(mutex_);
    if (shut_down_) return MF_E_SHUTDOWN;
    if (state_ != StreamState::running) return MF_E_INVALIDREQUEST;
    if (!allocator_) return MF_E_NOT_INITIALIZED;
    if (!pending_requests_.empty()) return queue_token(token);  // first come, first served
    const HRESULT hr = deliver_sample(token);
    if (hr == MF_E_SAMPLEALLOCATOR_EMPTY) return queue_token(token);
    return hr;
}

HRESULT VelmoMediaStream::queue_token(IUnknown* token) {
    if (pending_requests_.size() >= kMaxPendingRequests) {
        // A client that keeps asking while the queue is full would write this thousands of
        // times a second.
        ++queue_full_occurrences_;
        if (pressure_should_log(queue_full_active_, queue_full_occurrences_)) {
            queue_full_active_ = true;
            debug_stage(L"pending_sample_queue_full", MF_E_NOTACCEPTING);
        }
        return MF_E_NOTACCEPTING;
    }
    // The queue keeps a reference to the token until it is served or cleared. A null token is
    // stored too, since it still stands for one requested sample.
    pending_requests_.emplace_back(token);
    const HRESULT hr = schedule_retry();
    // Without a retry nothing would come back for this token, so it is taken out again and the
    // caller gets the error instead of waiting for a sample that never arrives.
    if (FAILED(hr)) pending_requests_.pop_back();
    return hr;
}

// At most one retry is outstanding, however many requests wait, because a single Invoke serves the
// whole queue. The ticket records the current generation so that Invoke can tell whether it is
// still wanted.
HRESULT VelmoMediaStream::schedule_retry() {
    if (retry_scheduled_) return S_OK;
    const ComPtr<IUnknown> ticket = windows::adopt<IUnknown>(create_object<RetryTicket>(retry_generation_));
    if (!ticket) return E_OUTOFMEMORY;
    const HRESULT hr =
        MFScheduleWorkItem(static_cast<IMFAsyncCallback*>(this), ticket.Get(), kRetryDelayMs, &retry_key_);
    if (SUCCEEDED(hr)) retry_scheduled_ = true;
    return hr;
}

// MFCancelWorkItem can't recall a callback that has already begun and is waiting for the lock; the
// generation handles that case. With a ticket made at generation 4, cancelling moves the count to
// 5, and the late Invoke sees 4 against 5 and leaves, even if a new retry was scheduled meanwhile.
void VelmoMediaStream::cancel_retry() {
    if (!retry_scheduled_) return;
    MFCancelWorkItem(retry_key_);
    retry_scheduled_ = false;
    ++retry_generation_;
}

HRESULT VelmoMediaStream::Invoke(IMFAsyncResult* result) {
    ComPtr<IUnknown> state;
    if (result != nullptr) result->GetState(&state);
    ComPtr<IUnknown> found;
    if (!state || FAILED(state->QueryInterface(kRetryTicketIid, reinterpret_cast<void**>(found.GetAddressOf()))))
        return S_OK;
    const auto* ticket = static_cast<RetryTicket*>(found.Get());
    Lock lock(mutex_);
    if (ticket->generation != retry_generation_ || !retry_scheduled_) {
        // Cancelled: Wine runs an item even after MFCancelWorkItem; acting on it would start a
        // second retry chain beside the one that counts.
        debug_stage(L"retry_item_after_cancel_ignored", S_OK);
        return S_OK;
    }
    retry_scheduled_ = false;
    if (shut_down_ || state_ != StreamState::running) {
        clear_requests();
        return S_OK;
    }
    while (!pending_requests_.empty()) {
        const HRESULT hr = deliver_sample(pending_requests_.front().Get());
        if (hr == MF_E_SAMPLEALLOCATOR_EMPTY) {
            schedule_retry();
            return S_OK;
        }
        pending_requests_.erase(pending_requests_.begin());
        if (FAILED(hr)) {
            debug_stage(L"pending_sample_delivery_failed", hr);
            events_->QueueEventParamVar(MEError, GUID_NULL, hr, nullptr);
        }
    }
    if (pressure_active_) {
        pressure_active_ = false;
        debug_stage(L"allocator_pressure_recovered", S_OK);
    }
    queue_full_active_ = false;
    return S_OK;
}

// Runs under the caller's lock with allocator_ set. An empty allocator returns early, before the
// sample counter moves, so a request that is retried several times uses up one sequence number
// only.
HRESULT VelmoMediaStream::deliver_sample(IUnknown* token) {
    ComPtr<IMFSample> sample;
    HRESULT hr = allocator_->AllocateSample(&sample);
    if (hr == MF_E_SAMPLEALLOCATOR_EMPTY) {
        ++pressure_occurrences_;
        if (pressure_should_log(pressure_active_, pressure_occurrences_)) {
            pressure_active_ = true;
            wchar_t line[200];
            std::swprintf(
                line, 200,
                L"VelmoVirtualCameraSource: allocator_pressure occurrences=%llu pending_requests=%llu "
                L"result=0x%08lX\n",
                static_cast<unsigned long long>(pressure_occurrences_),
                static_cast<unsigned long long>(pending_requests_.size()),
                static_cast<unsigned long>(MF_E_SAMPLEALLOCATOR_EMPTY));
            debug_line(line);
        }
        return hr;
    }
    bool live = false, gpu = false;
    std::int64_t time = 0;
    ComPtr<IMFMediaBuffer> buffer;
    if (SUCCEEDED(hr)) hr = sample->GetBufferByIndex(0, &buffer);
    if (SUCCEEDED(hr)) hr = fill_sample_buffer(buffer.Get(), live, gpu);
    if (SUCCEEDED(hr)) {
        // Both the previous stamp and the current Media Foundation time, in 100 ns units, go into
        // the new stamp. It is stored at once so that the next sample builds on it.
        time = next_sample_time(last_sample_time_, MFGetSystemTime());
        last_sample_time_ = time;
        hr = sample->SetSampleTime(time);
        if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(kFrameDuration100ns);
    }
    // The allocator recycles samples with their attributes: a null token must clear the last.
    if (SUCCEEDED(hr)) {
        hr = token != nullptr ? sample->SetUnknown(MFSampleExtension_Token, token)
                              : sample->DeleteItem(MFSampleExtension_Token);
    }
    if (SUCCEEDED(hr)) hr = events_->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.Get());

    // Counts failed samples as well, so sequence numbers in the reports and the log can run ahead
    // of the samples actually queued.
    const std::uint64_t sequence = ++sample_counter_;
    if (frame_client_.connected()) {
        // Bit 0 means a live frame and bit 1 a texture buffer: a live frame in a texture sends 3,
        // a placeholder in system memory sends 0.
        frame_client_.send_sample_report(sequence, time, hr, (live ? 1u : 0u) | (gpu ? 2u : 0u));
    }
    // Logs every failure, the first sample and then each thirtieth: 1, 30, 60 and so on, about one
    // line per second at 30 fps.
    if (FAILED(hr) || sequence == 1 || sequence % 30 == 0) {
        wchar_t line[240];
        std::swprintf(
            line, 240,
            L"VelmoVirtualCameraSource: sample sequence=%llu timestamp_100ns=%lld result=0x%08lX frame=%ls "
            L"buffer=%ls\n",
            static_cast<unsigned long long>(sequence), static_cast<long long>(time),
            static_cast<unsigned long>(hr), live ? L"live" : L"placeholder",
            gpu ? L"IMFDXGIBuffer" : L"IMF2DBuffer/system-memory");
        debug_line(line);
    }
    return hr;
}

// A buffer backed by a D3D11 texture is filled on the GPU with that texture's own device. Any
// other buffer goes through the staging texture of the stream's device and a CPU copy. Both flags
// are cleared first, so early returns report a placeholder.
HRESULT VelmoMediaStream::fill_sample_buffer(IMFMediaBuffer* buffer, bool& live, bool& gpu) {
    live = gpu = false;
    ComPtr<IMFDXGIBuffer> dxgi;
    ComPtr<ID3D11Texture2D> texture;
    UINT subresource = 0;
    if (SUCCEEDED(
            buffer->QueryInterface(__uuidof(IMFDXGIBuffer), reinterpret_cast<void**>(dxgi.GetAddressOf()))) &&
        SUCCEEDED(
            dxgi->GetResource(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture.GetAddressOf()))) &&
        SUCCEEDED(dxgi->GetSubresourceIndex(&subresource))) {
        gpu = true;
        HRESULT hr = copy_into_texture(texture.Get(), subresource, live);
        if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(static_cast<DWORD>(kFrameBytes));
        return hr;
    }
    if (!own_device_ready()) return copy_placeholder_into_buffer(buffer);
    std::uint32_t slot = 0;
    // A result of 0 means that slot names a fresh frame whose mutex is now held here and must be
    // released. With any other result the previous staged frame is repeated while the client stays
    // connected; otherwise the placeholder is used.
    const int taken = frame_client_.take_latest_frame(own_device_.Get(), slot);
    if (!frame_client_.connected()) forget_frames();
    if (taken == 0) {
        // CopyResource needs textures of the same size and format, so the slot must match the
        // staging description. Once copied, the slot can go back, and later repeats read only the
        // staging texture.
        own_context_->CopyResource(staging_texture_.Get(), frame_client_.texture(slot));
        frame_client_.mutex(slot)->release(0);
        has_staged_frame_ = true;
    } else if (!frame_client_.connected() || !has_staged_frame_) {
        return copy_placeholder_into_buffer(buffer);
    }
    const HRESULT hr = copy_staging_into_buffer(buffer);
    live = SUCCEEDED(hr);
    return hr;
}

void VelmoMediaStream::release_heavy_objects() {
    // What a late work item or a slow client still holding the stream would otherwise keep.
    own_context_.Reset();
    staging_texture_.Reset();
    own_device_.Reset();
    last_frame_texture_.Reset();
    last_frame_device_.Reset();
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity
    // allocated.
    std::vector<std::uint8_t>().swap(placeholder_);
    forget_frames();
}

HRESULT VelmoMediaStream::copy_staging_into_buffer(IMFMediaBuffer* buffer) {
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Map with no flags waits until the GPU has finished the copy into the staging texture.
    // RowPitch may be larger than the width: with a pitch of 2048, each 1920-byte row is followed
    // by 128 bytes to skip.
    HRESULT hr = own_context_->Map(staging_texture_.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return hr;
    hr = copy_nv12_into_buffer(buffer, static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch);
    // Runs whether or not the copy worked, because a texture left mapped can't take the next
    // frame.
    own_context_->Unmap(staging_texture_.Get(), 0);
    return hr;
}

HRESULT VelmoMediaStream::copy_placeholder_into_buffer(IMFMediaBuffer* buffer) {
    return copy_nv12_into_buffer(buffer, placeholder_frame().data(), kWidth);
}

// Tries three pictures in turn: a new frame, the last frame again, then the placeholder. A
// repeated frame counts as live too; only the placeholder leaves the flag false.
HRESULT VelmoMediaStream::copy_into_texture(ID3D11Texture2D* destination, UINT subresource, bool& live) {
    if (destination == nullptr) return E_POINTER;
    ComPtr<ID3D11Device> device;
    destination->GetDevice(&device);
    if (!device) return E_UNEXPECTED;
    // Textures belong to one device, so the saved frame is rebuilt when the allocator's textures
    // come from another one. Failure to create it isn't fatal: new frames still arrive, but gaps
    // between them show the placeholder.
    if (!last_frame_texture_ || last_frame_device_ != device) {
        last_frame_texture_.Reset();
        last_frame_device_ = device;
        has_last_frame_ = false;
        const D3D11_TEXTURE2D_DESC description = nv12_description(D3D11_USAGE_DEFAULT, 0);
        if (FAILED(device->CreateTexture2D(&description, nullptr, &last_frame_texture_)))
            last_frame_texture_.Reset();
    }
    std::uint32_t slot = 0;
    const int taken = frame_client_.take_latest_frame(device.Get(), slot);
    if (!frame_client_.connected()) forget_frames();
    ComPtr<ID3D11DeviceContext> context;
    device->GetImmediateContext(&context);
    if (taken == 0) {
        if (!context) {
            // The slot is held even though it can't be copied, so it is released before the error
            // is returned; otherwise it would stay locked.
            frame_client_.mutex(slot)->release(0);
            return E_UNEXPECTED;
        }
        // Copies into the given subresource only, since the sample's texture may be one slice of
        // an array shared with other samples.
        context->CopySubresourceRegion(destination, subresource, 0, 0, 0, frame_client_.texture(slot), 0,
                                       nullptr);
        // Keeps a private copy for requests that arrive before the next frame, because the slot
        // itself is handed back below.
        if (last_frame_texture_)
            context->CopyResource(last_frame_texture_.Get(), frame_client_.texture(slot));
        // Sends the queued copies to the GPU while the slot is still held, ahead of the release.
        context->Flush();
        frame_client_.mutex(slot)->release(0);
        has_last_frame_ = last_frame_texture_ != nullptr;
        live = true;
        return S_OK;
    }
    if (!context) return E_UNEXPECTED;
    if (frame_client_.connected() && has_last_frame_) {
        context->CopySubresourceRegion(destination, subresource, 0, 0, 0, last_frame_texture_.Get(), 0,
                                       nullptr);
        context->Flush();
        live = true;
        return S_OK;
    }
    if (upload_placeholder_) {
        // A supplied upload function replaces UpdateSubresource here; it gets the destination's
        // own context and a tightly packed NV12 picture.
        upload_placeholder_(context.Get(), destination, subresource, placeholder_frame().data());
    } else {
        context->UpdateSubresource(destination, subresource, nullptr, placeholder_frame().data(), kWidth,
                                   static_cast<UINT>(kFrameBytes));
    }
    context->Flush();
    return S_OK;
}

// Lowers the flags only. The textures stay allocated and are overwritten by the next frame.
void VelmoMediaStream::forget_frames() {
    has_last_frame_ = false;
    has_staged_frame_ = false;
}

void VelmoMediaStream::disconnect_client() {
    frame_client_.disconnect();
    frame_client_.allow_connect_now();
    forget_frames();
}

// Built on first use and then reused. The reference stays good until release_heavy_objects empties
// the vector, so use it only under the lock.
const std::vector<std::uint8_t>& VelmoMediaStream::placeholder_frame() {
    if (placeholder_.empty()) placeholder_ = make_placeholder_frame();
    return placeholder_;
}

// Accepts a source pitch of at least one row's width, which also rules out bottom-up sources with
// a negative pitch. Each path unlocks the buffer before returning and sets the current length only
// after a successful unlock.
HRESULT copy_nv12_into_buffer(IMFMediaBuffer* buffer, const std::uint8_t* source, std::int64_t source_pitch) {
    if (buffer == nullptr || source == nullptr || source_pitch < static_cast<std::int64_t>(kWidth))
        return E_INVALIDARG;
    ComPtr<IMF2DBuffer2> buffer2d;
    if (SUCCEEDED(buffer->QueryInterface(__uuidof(IMF2DBuffer2),
                                         reinterpret_cast<void**>(buffer2d.GetAddressOf())))) {
        BYTE* first_line = nullptr;
        BYTE* start = nullptr;
        LONG pitch = 0;
        DWORD length = 0;
        HRESULT hr = buffer2d->Lock2DSize(MF2DBuffer_LockFlags_Write, &first_line, &pitch, &start, &length);
        if (FAILED(hr)) return hr;
        // Checks that both planes fit between start and the end of the locked range before a byte
        // is written, since the pitch is chosen by the buffer.
        if (!nv12_room_ok(pitch, first_line, start, length)) {
            buffer2d->Unlock2D();
            return MF_E_BUFFERTOOSMALL;
        }
        copy_nv12_rows(first_line, pitch, source, source_pitch);
        hr = buffer2d->Unlock2D();
        if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(static_cast<DWORD>(kFrameBytes));
        return hr;
    }
    BYTE* data = nullptr;
    DWORD capacity = 0;
    HRESULT hr = buffer->Lock(&data, &capacity, nullptr);
    if (FAILED(hr)) return hr;
    // Here the rows are written without padding: 1080 luma and 540 chroma rows of 1920 bytes,
    // 3,110,400 in all. A smaller buffer is refused before anything is written.
    if (capacity < kFrameBytes) {
        buffer->Unlock();
        return MF_E_BUFFERTOOSMALL;
    }
    copy_nv12_rows(data, kWidth, source, source_pitch);
    hr = buffer->Unlock();
    if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(static_cast<DWORD>(kFrameBytes));
    return hr;
}

}  // namespace velmo::source
