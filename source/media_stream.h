// The media source's one video stream: answers every sample request at once with the newest
// frame the receiver announced, a repeat of the last one, or video-range black; stamps samples
// at least one frame period apart; queues requests while the allocator is exhausted and
// retries them from a 5 ms work item; reports every delivery to the receiver.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <mfapi.h>
#include <mfidl.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media_source_interfaces.h"
#include "source/frame_client.h"
#include "source/pipe_token_reader.h"
#include "source/module.h"

namespace velmo::source {

enum class StreamState : std::uint32_t { stopped = 0, paused = 1, running = 2 };

// How the stream reaches the receiver; tests use their own pipe and texture opener.
struct StreamOptions {
    std::u16string pipe_name = std::u16string(pipe::kFramePipeName);  // the base of the start's name
    // The camera's token, filled by the media source from its activation.
    pipe::TokenFound token;
    std::function<std::unique_ptr<TextureOpener>()> opener;  // empty: the D3D11 one
    std::uint32_t reply_wait_ms = kReplyWaitMs;
    // Writes the placeholder picture into a GPU sample's subresource; empty: UpdateSubresource
    // (tests replace it where the driver cannot upload NV12).
    std::function<void(ID3D11DeviceContext*, ID3D11Texture2D*, UINT, const std::uint8_t*)> upload_placeholder;
};

inline constexpr std::size_t kMaxPendingRequests = 64;

// The retry work item's state: the generation it was scheduled in. Found again through its
// own private IID.
inline constexpr IID kRetryTicketIid = {0x6d1f3a52, 0x8c07, 0x4f6e, {0x9b, 0x1a, 0x53, 0x2e, 0x7c, 0x40, 0xd9, 0x18}};
class RetryTicket : public IUnknown, public ComObject {
public:
    explicit RetryTicket(std::uint64_t scheduled_in) : generation(scheduled_in) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return query_table(riid, object, {{&__uuidof(IUnknown), this}, {&kRetryTicketIid, this}});
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    const std::uint64_t generation;
};
inline constexpr INT64 kRetryDelayMs = -5;  // MFScheduleWorkItem: a negative time-out is "in 5 ms"

class VelmoMediaStream : public IMFMediaStream2, public IMFAsyncCallback, public ComObject {
public:
    explicit VelmoMediaStream(const StreamOptions& options);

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
    // IMFMediaStream
    HRESULT STDMETHODCALLTYPE GetMediaSource(IMFMediaSource** source) override;
    HRESULT STDMETHODCALLTYPE GetStreamDescriptor(IMFStreamDescriptor** descriptor) override;
    HRESULT STDMETHODCALLTYPE RequestSample(IUnknown* token) override;
    // IMFMediaStream2
    HRESULT STDMETHODCALLTYPE SetStreamState(MF_STREAM_STATE value) override;
    HRESULT STDMETHODCALLTYPE GetStreamState(MF_STREAM_STATE* value) override;
    // IMFAsyncCallback: the retry work item.
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) override;

    // For the source, which holds its own lock (source, then stream).
    HRESULT initialize(IMFMediaSource* source);
    HRESULT start(IMFMediaType* media_type, bool send_event);
    HRESULT stop(bool send_event);
    HRESULT shutdown();
    HRESULT set_allocator(IUnknown* allocator);
    HRESULT attributes(IMFAttributes** attributes);
    HRESULT descriptor(IMFStreamDescriptor** descriptor);

private:
    ~VelmoMediaStream() override;
    using Lock = std::lock_guard<std::mutex>;
    HRESULT pause();
    HRESULT queue_token(IUnknown* token);
    HRESULT schedule_retry();
    void cancel_retry();
    // The stream's own device and staging texture for system-memory samples, made when the
    // stream starts and outside its lock: never inside a request.
    void prepare_own_device();
    void clear_requests() { pending_requests_.clear(); }
    HRESULT deliver_sample(IUnknown* token);
    HRESULT fill_sample_buffer(IMFMediaBuffer* buffer, bool& live, bool& gpu);
    HRESULT copy_into_texture(ID3D11Texture2D* destination, UINT subresource, bool& live);
    HRESULT copy_staging_into_buffer(IMFMediaBuffer* buffer);
    HRESULT copy_placeholder_into_buffer(IMFMediaBuffer* buffer);
    bool own_device_ready() const { return own_device_ && own_context_ && staging_texture_; }
    void release_heavy_objects();
    void forget_frames();
    void disconnect_client();
    void operation_line(const wchar_t* operation, StreamState from, StreamState to, HRESULT result);
    const std::vector<std::uint8_t>& placeholder_frame();

    std::mutex mutex_;  // every member below
    bool shut_down_ = false;
    StreamState state_ = StreamState::stopped;
    Microsoft::WRL::ComPtr<IMFMediaSource> source_;
    Microsoft::WRL::ComPtr<IMFMediaEventQueue> events_;
    Microsoft::WRL::ComPtr<IMFAttributes> attributes_;
    Microsoft::WRL::ComPtr<IMFStreamDescriptor> descriptor_;
    Microsoft::WRL::ComPtr<IMFMediaType> media_type_;
    Microsoft::WRL::ComPtr<IMFVideoSampleAllocatorEx> allocator_;
    FrameClient frame_client_;
    const std::function<void(ID3D11DeviceContext*, ID3D11Texture2D*, UINT, const std::uint8_t*)>
        upload_placeholder_;
    std::vector<Microsoft::WRL::ComPtr<IUnknown>> pending_requests_;  // FIFO, at most 64
    std::int64_t last_sample_time_ = 0;
    std::uint64_t sample_counter_ = 0;
    std::uint64_t pressure_occurrences_ = 0;
    bool pressure_active_ = false;
    std::uint64_t queue_full_occurrences_ = 0;  // refused requests, written like the pressure line
    bool queue_full_active_ = false;
    // At most one retry item counts: each carries the generation it was scheduled in, and a
    // cancel moves the generation on, so an item that fires after its cancel (Wine's
    // MFCancelWorkItem may not stop it) does nothing, not even clear the flag.
    bool retry_scheduled_ = false;
    std::uint64_t retry_generation_ = 0;
    MFWORKITEM_KEY retry_key_ = 0;

    Microsoft::WRL::ComPtr<ID3D11Texture2D> last_frame_texture_;
    Microsoft::WRL::ComPtr<ID3D11Device> last_frame_device_;
    bool has_last_frame_ = false;
    Microsoft::WRL::ComPtr<ID3D11Device> own_device_;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> own_context_;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> staging_texture_;
    bool has_staged_frame_ = false;
    std::vector<std::uint8_t> placeholder_;  // built on first use
};

// The 1080 luma and 540 chroma rows into a sample buffer (a 2D buffer at its own pitch, else
// packed at 1920); MF_E_BUFFERTOOSMALL when it cannot hold them top-down.
HRESULT copy_nv12_into_buffer(IMFMediaBuffer* buffer, const std::uint8_t* source, std::int64_t source_pitch);

// new that never throws across COM: null when memory (or a member) cannot be had.
template <typename T, typename... Args>
T* create_object(Args&&... args) noexcept {
    try {
        return new T(std::forward<Args>(args)...);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace velmo::source
