// The D3D11 video processor Wine lacks: an enumerator with scripted capabilities and filter
// ranges, processors, views, and a video context (with or without its version 1) that records
// every stream setting and copies the picture on the real context when the source and
// destination sizes match. Also a texture whose description says NV12 over a real BGRA one.
#pragma once

#include <d3d11.h>
#include <d3d11_1.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/d3d11_texture.h"
#include "tests/fakes/fake_com.h"

namespace velmo::windows::test {

// Answers QueryInterface with the FakeNv12Texture itself, so a fake can find the real texture.
// {6B1F3C1E-5D2A-4C7B-9E0F-3A8D2B7C4E51}
inline constexpr GUID kFakeTextureId = {
    0x6b1f3c1e, 0x5d2a, 0x4c7b, {0x9e, 0x0f, 0x3a, 0x8d, 0x2b, 0x7c, 0x4e, 0x51}};

// What the fake video processor reports, which of its steps fail, and what it was asked.
struct VideoProcessorState {
    // Rotation and mirroring are offered by default; clear a bit before the capabilities are
    // queried to see how the caller copes without it.
    UINT feature_caps =
        D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_ROTATION | D3D11_VIDEO_PROCESSOR_FEATURE_CAPS_MIRROR;
    // Only these four filters are reported. Hue and noise reduction, for example, are left out, so
    // a caller that checks the bits should not set them.
    UINT filter_caps =
        D3D11_VIDEO_PROCESSOR_FILTER_CAPS_BRIGHTNESS | D3D11_VIDEO_PROCESSOR_FILTER_CAPS_CONTRAST |
        D3D11_VIDEO_PROCESSOR_FILTER_CAPS_SATURATION | D3D11_VIDEO_PROCESSOR_FILTER_CAPS_EDGE_ENHANCEMENT;
    // The fields are minimum, maximum, default and multiplier. With a multiplier of 1.0 a level is
    // the filter's value itself: level 50 means 50, halfway from the default to the maximum.
    D3D11_VIDEO_PROCESSOR_FILTER_RANGE range{-100, 100, 0, 1.0f};  // every filter's
    // Steps: "enumerator", "processor", "caps", "output view", "input view", "blt".
    std::map<std::string, HRESULT> failures;

    struct Filter {
        BOOL enabled = FALSE;
        int level = 0;
    };
    // Keeps the enable flag beside both directions, so a disabled mirror can still carry the
    // directions it was passed.
    struct Mirror {
        BOOL enabled = FALSE, horizontal = FALSE, vertical = FALSE;
    };
    // Recorded.
    std::vector<D3D11_VIDEO_PROCESSOR_CONTENT_DESC> enumerators;
    int processors = 0;
    std::vector<D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC> input_views;
    // Identities only: a reference kept here would make ResizeBuffers refuse the back buffer.
    std::vector<const ID3D11Resource*> output_resources;  // what each output view was made on
    std::map<int, Filter> filters;                        // by D3D11_VIDEO_PROCESSOR_FILTER, last set
    // Grows with each filter call, whereas the map keeps one entry per filter: setting brightness
    // twice gives one entry and a count of 2. That shows whether unchanged filters are being set
    // again.
    int filter_calls = 0;
    BOOL rotation_enabled = FALSE;
    // The last rotation passed, kept even when the call disabled rotation, so read it together
    // with rotation_enabled.
    D3D11_VIDEO_PROCESSOR_ROTATION rotation = D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY;
    std::optional<Mirror> mirror;  // never set without the version-1 context
    // Empty until the setting is made, which tells "never set" apart from a value that happens to
    // equal a default. The other optional fields work the same way.
    std::optional<D3D11_VIDEO_FRAME_FORMAT> frame_format;
    std::optional<BOOL> auto_processing;
    // Both start as empty rectangles. A blit before they are set is counted and succeeds but
    // copies nothing, because VideoProcessorBlt wants a source with positive width and height.
    RECT source{}, destination{};
    // Counts attempts, including those that fail by script or by bad arguments. blt_targets grows
    // only for attempts that pass those checks, so the two can differ.
    int blts = 0;
    std::vector<const ID3D11Resource*> blt_targets;
    // Holds names without arguments, such as "StreamRotation" or "Blt". It serves to check order,
    // for instance that the rectangles were set before the blit; the values are in the fields
    // above.
    std::vector<std::string> calls;  // every stream and output setting and Blt, in order
    std::optional<RECT> target;
    std::optional<D3D11_VIDEO_COLOR> background;

    // Looks a step up by its exact name, and a step that is not listed succeeds. It takes no lock
    // itself: its callers in this header already hold the mutex, which is not recursive, so
    // locking here would deadlock.
    HRESULT failure(const char* step) const {
        const auto found = failures.find(step);
        return found == failures.end() ? S_OK : found->second;
    }
    std::mutex mutex;  // the decoder thread renders while a test reads
};
using VideoProcessorStatePtr = std::shared_ptr<VideoProcessorState>;

// ID3D11DeviceChild's private data and device, none of which the renderer uses.
#define VELMO_FAKE_DEVICE_CHILD                                                            \
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override {                     \
        *device = nullptr;                                                                 \
    }                                                                                      \
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {             \
        return E_NOTIMPL;                                                                  \
    }                                                                                      \
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {        \
        return E_NOTIMPL;                                                                  \
    }                                                                                      \
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { \
        return E_NOTIMPL;                                                                  \
    }

// Answers capability questions from the shared state at the moment of the call, so a test may
// change them after the enumerator is made. Only the content description is fixed at construction.
class FakeProcessorEnumerator : public ID3D11VideoProcessorEnumerator, public FakeRefCount {
public:
    // The description is copied, so the caller's structure need not outlive the call.
    FakeProcessorEnumerator(VideoProcessorStatePtr state, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& content)
        : state_(std::move(state)), content_(content) {}
    VELMO_FAKE_UNKNOWN(ID3D11VideoProcessorEnumerator, __uuidof(ID3D11DeviceChild),
                       __uuidof(ID3D11VideoProcessorEnumerator))
    VELMO_FAKE_DEVICE_CHILD
    HRESULT STDMETHODCALLTYPE
    GetVideoProcessorContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* content) override {
        *content = content_;
        return S_OK;
    }
    // The format is not looked at: each one, NV12 included, is reported as usable for both input
    // and output.
    HRESULT STDMETHODCALLTYPE CheckVideoProcessorFormat(DXGI_FORMAT, UINT* flags) override {
        *flags = D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT | D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorCaps(D3D11_VIDEO_PROCESSOR_CAPS* caps) override {
        std::lock_guard lock(state_->mutex);
        // Only failing codes count: a success code scripted for "caps" is ignored and S_OK
        // returned. On failure the caller's structure is left as it was.
        if (FAILED(state_->failure("caps"))) return state_->failure("caps");
        *caps = D3D11_VIDEO_PROCESSOR_CAPS{};
        // Fields not assigned here stay zero from the reset above, so a caller that relies on
        // another capability, such as MaxInputStreams, reads 0.
        caps->FeatureCaps = state_->feature_caps;
        caps->FilterCaps = state_->filter_caps;
        // With one rate conversion group, index 0 is the one valid choice when a processor is
        // created.
        caps->RateConversionCapsCount = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetVideoProcessorRateConversionCaps(UINT, D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetVideoProcessorCustomRate(UINT, UINT,
                                                          D3D11_VIDEO_PROCESSOR_CUSTOM_RATE*) override {
        return E_NOTIMPL;
    }
    // The filter is ignored: each one gets the same range, and even a filter missing from
    // filter_caps gets an answer.
    HRESULT STDMETHODCALLTYPE GetVideoProcessorFilterRange(
        D3D11_VIDEO_PROCESSOR_FILTER, D3D11_VIDEO_PROCESSOR_FILTER_RANGE* range) override {
        std::lock_guard lock(state_->mutex);
        *range = state_->range;
        return S_OK;
    }

private:
    // Shared ownership keeps the state alive while any fake that records into it still exists.
    VideoProcessorStatePtr state_;
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC content_;
};

// Carries no settings of its own. The video context writes them to the shared state instead, so
// two processors would not have separate settings.
class FakeProcessor : public ID3D11VideoProcessor, public FakeRefCount {
public:
    VELMO_FAKE_UNKNOWN(ID3D11VideoProcessor, __uuidof(ID3D11DeviceChild), __uuidof(ID3D11VideoProcessor))
    VELMO_FAKE_DEVICE_CHILD
    void STDMETHODCALLTYPE GetContentDesc(D3D11_VIDEO_PROCESSOR_CONTENT_DESC* content) override {
        *content = D3D11_VIDEO_PROCESSOR_CONTENT_DESC{};
    }
    // The structure is only zeroed; no rate conversion abilities are reported.
    void STDMETHODCALLTYPE GetRateConversionCaps(D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS* caps) override {
        *caps = D3D11_VIDEO_PROCESSOR_RATE_CONVERSION_CAPS{};
    }
};

// One body serves both input and output views, which differ here only in their interface and
// description type. The fake view is a holder: it gives back the resource and description it was
// made with and checks neither.
template <typename View, typename Description>
class FakeProcessorView : public View, public FakeRefCount {
public:
    // The view holds a reference to its resource, as a real one does. An output view on a back
    // buffer must therefore be released before ResizeBuffers can succeed.
    FakeProcessorView(ComPtr<ID3D11Resource> resource, const Description& description)
        : resource_(std::move(resource)), description_(description) {}
    VELMO_FAKE_UNKNOWN(View, __uuidof(ID3D11DeviceChild), __uuidof(ID3D11View), __uuidof(View))
    VELMO_FAKE_DEVICE_CHILD
    void STDMETHODCALLTYPE GetResource(ID3D11Resource** resource) override {
        *resource = resource_.Get();
        // A getter that returns a COM pointer hands over a reference which the caller must
        // release. A view made on no resource returns null.
        if (*resource != nullptr) (*resource)->AddRef();
    }
    void STDMETHODCALLTYPE GetDesc(Description* description) override { *description = description_; }

private:
    // The resource as it was passed in, possibly a FakeNv12Texture. VideoProcessorBlt finds the
    // texture behind it through real_resource.
    ComPtr<ID3D11Resource> resource_;
    Description description_;
};
using FakeInputView = FakeProcessorView<ID3D11VideoProcessorInputView, D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC>;
using FakeOutputView =
    FakeProcessorView<ID3D11VideoProcessorOutputView, D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC>;

// A real texture whose description claims another format (NV12, which Wine cannot create), or
// another description altogether.
class FakeNv12Texture : public ID3D11Texture2D, public FakeRefCount {
public:
    FakeNv12Texture(ComPtr<ID3D11Texture2D> real, DXGI_FORMAT format = DXGI_FORMAT_NV12)
        : real_(std::move(real)), format_(format) {}
    FakeNv12Texture(ComPtr<ID3D11Texture2D> real, const D3D11_TEXTURE2D_DESC& description)
        : real_(std::move(real)), format_(description.Format), description_(description) {}
    ID3D11Texture2D* real() const { return real_.Get(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11DeviceChild) ||
            riid == __uuidof(ID3D11Resource) || riid == __uuidof(ID3D11Texture2D) || riid == kFakeTextureId) {
            *object = static_cast<ID3D11Texture2D*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override { real_->GetDevice(device); }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* size, void* data) override {
        return real_->GetPrivateData(guid, size, data);
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT size, const void* data) override {
        return real_->SetPrivateData(guid, size, data);
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* data) override {
        return real_->SetPrivateDataInterface(guid, data);
    }
    void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* dimension) override {
        *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
    }
    void STDMETHODCALLTYPE SetEvictionPriority(UINT priority) override {
        real_->SetEvictionPriority(priority);
    }
    UINT STDMETHODCALLTYPE GetEvictionPriority() override { return real_->GetEvictionPriority(); }
    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* description) override {
        real_->GetDesc(description);
        description->Format = format_;
        if (description_) *description = *description_;
    }

private:
    ComPtr<ID3D11Texture2D> real_;
    DXGI_FORMAT format_;
    std::optional<D3D11_TEXTURE2D_DESC> description_;
};

using windows::texture_description;

// The real resource behind a view's resource (a FakeNv12Texture's texture, or itself).
inline ComPtr<ID3D11Resource> real_resource(ID3D11Resource* resource) {
    // Starts with the resource itself, which is the result for an ordinary texture; a null
    // resource gives null.
    ComPtr<ID3D11Resource> real = resource;
    void* fake = nullptr;
    // A real resource does not know the private identifier and refuses it, so success means the
    // object is a FakeNv12Texture.
    if (resource != nullptr && SUCCEEDED(resource->QueryInterface(kFakeTextureId, &fake))) {
        // The way back must mirror QueryInterface, which stored an ID3D11Texture2D pointer: the
        // void pointer is first cast to that type and then to the class. A direct cast could give
        // a wrong address, since the class has more than one base.
        auto* texture = static_cast<FakeNv12Texture*>(static_cast<ID3D11Texture2D*>(fake));
        real = texture->real();
        // Gives back the reference QueryInterface added. The result already holds its own
        // reference to the real texture by now, so the order is sound even if the wrapper goes
        // away here.
        texture->Release();
    }
    return real;
}

// The video context over a real immediate context.
class FakeVideoContext : public ID3D11VideoContext1, public FakeRefCount {
public:
    // The setters only write to the shared state; the real context is used for the copy in
    // VideoProcessorBlt and for GetDevice.
    FakeVideoContext(VideoProcessorStatePtr state, ComPtr<ID3D11DeviceContext> real)
        : state_(std::move(state)), real_(std::move(real)) {}
    VELMO_FAKE_UNKNOWN(ID3D11VideoContext1, __uuidof(ID3D11DeviceChild), __uuidof(ID3D11VideoContext),
                       __uuidof(ID3D11VideoContext1))
    void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override { real_->GetDevice(device); }

    // The setters share one pattern: take the lock, append the name to calls, and overwrite the
    // last value. Processor and stream index are ignored, so settings for different streams would
    // overwrite each other.
    void STDMETHODCALLTYPE VideoProcessorSetStreamFrameFormat(ID3D11VideoProcessor*, UINT,
                                                              D3D11_VIDEO_FRAME_FORMAT format) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("StreamFrameFormat");
        state_->frame_format = format;
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamAutoProcessingMode(ID3D11VideoProcessor*, UINT,
                                                                     WINBOOL enable) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("StreamAutoProcessingMode");
        state_->auto_processing = enable;
    }
    // The enable flag is not kept, and the rectangle is read whatever the flag says, so the caller
    // must always pass one. VideoProcessorBlt later copies from this rectangle.
    void STDMETHODCALLTYPE VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor*, UINT, WINBOOL,
                                                             const RECT* rect) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("StreamSourceRect");
        state_->source = *rect;
    }
    // Like the source rectangle, this must not be null. Its position and size decide where the
    // blit writes and whether it copies at all.
    void STDMETHODCALLTYPE VideoProcessorSetStreamDestRect(ID3D11VideoProcessor*, UINT, WINBOOL,
                                                           const RECT* rect) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("StreamDestRect");
        state_->destination = *rect;
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamFilter(ID3D11VideoProcessor*, UINT,
                                                         D3D11_VIDEO_PROCESSOR_FILTER filter, WINBOOL enable,
                                                         int level) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("StreamFilter");
        // The level is kept even when the filter is switched off, so a test can see both what was
        // passed and whether it was enabled.
        state_->filters[filter] = {enable, level};
        ++state_->filter_calls;
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamRotation(ID3D11VideoProcessor*, UINT, WINBOOL enable,
                                                           D3D11_VIDEO_PROCESSOR_ROTATION rotation) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("StreamRotation");
        // Rotation is recorded but not applied: the copied picture keeps its orientation, so tests
        // check this value rather than the pixels.
        state_->rotation_enabled = enable;
        state_->rotation = rotation;
    }
    // Belongs to version 1 of the video context. The mirror is noted only; the pixels are not
    // flipped.
    void STDMETHODCALLTYPE VideoProcessorSetStreamMirror(ID3D11VideoProcessor*, UINT, WINBOOL enable,
                                                         WINBOOL horizontal, WINBOOL vertical) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("StreamMirror");
        state_->mirror = VideoProcessorState::Mirror{enable, horizontal, vertical};
    }
    void STDMETHODCALLTYPE VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor*, WINBOOL,
                                                                  const D3D11_VIDEO_COLOR* color) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("OutputBackgroundColor");
        // The colour is stored as passed, but the flag telling whether it is YCbCr or RGBA is
        // dropped. No pixel is painted with it.
        state_->background = *color;
    }
    // Only recorded: the blit neither clips to this rectangle nor fills the area around the
    // picture.
    void STDMETHODCALLTYPE VideoProcessorSetOutputTargetRect(ID3D11VideoProcessor*, WINBOOL,
                                                             const RECT* rect) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.emplace_back("OutputTargetRect");
        state_->target = *rect;
    }
    // Copies the source rectangle to the destination when no scaling is asked for.
    HRESULT STDMETHODCALLTYPE VideoProcessorBlt(ID3D11VideoProcessor*, ID3D11VideoProcessorOutputView* view,
                                                UINT, UINT count,
                                                const D3D11_VIDEO_PROCESSOR_STREAM* streams) override {
        // Held for the whole blit, so a test on another thread sees the counters, targets and
        // rectangles either before the blit or after it.
        std::lock_guard lock(state_->mutex);
        ++state_->blts;
        state_->calls.emplace_back("Blt");
        // A scripted failure comes before the argument checks, so the attempt is counted and
        // appears in calls but adds no target and leaves the picture untouched.
        if (FAILED(state_->failure("blt"))) return state_->failure("blt");
        // Exactly one stream is supported. The count is tested before streams[0] is read, so an
        // empty array is never touched.
        if (view == nullptr || count != 1 || streams[0].pInputSurface == nullptr) return E_INVALIDARG;
        ComPtr<ID3D11Resource> output, input;
        // Both calls return a reference that these two pointers release at the end of the blit, so
        // the back buffer is not held afterwards.
        view->GetResource(&output);
        streams[0].pInputSurface->GetResource(&input);
        // The pointer is noted before any unwrapping, so it equals the one the view was made on
        // and can be compared with output_resources. Like those, it holds no reference and must
        // not be used to reach the texture.
        state_->blt_targets.push_back(output.Get());
        const RECT& s = state_->source;
        const RECT& d = state_->destination;
        // Only a source that is not empty and a destination of equal size are copied. From (0, 0,
        // 1280, 720) to (320, 180, 1600, 900) both measure 1280 x 720 and the picture is copied to
        // (320, 180); to (0, 0, 640, 360) nothing is copied.
        if (s.right - s.left == d.right - d.left && s.bottom - s.top == d.bottom - d.top &&
            s.right > s.left && s.bottom > s.top) {
            // The description is needed for its array slice: a decoder may keep many pictures in
            // one texture array, and the view names the one to show.
            D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input_description{};
            streams[0].pInputSurface->GetDesc(&input_description);
            const ComPtr<ID3D11Resource> source = real_resource(input.Get());
            // Right and bottom are exclusive, in the rectangle as in the box, so they carry over
            // unchanged. A 2D texture has a depth of one, hence front 0 and back 1.
            const D3D11_BOX box{static_cast<UINT>(s.left),  static_cast<UINT>(s.top),    0,
                                static_cast<UINT>(s.right), static_cast<UINT>(s.bottom), 1};
            // The copy converts no format, which is why both sides are unwrapped first: the real
            // context cannot work on a wrapper, and the real formats must be compatible. The array
            // slice serves directly as the subresource index, which holds for textures with a
            // single mip level.
            real_->CopySubresourceRegion(real_resource(output.Get()).Get(), 0, static_cast<UINT>(d.left),
                                         static_cast<UINT>(d.top), 0, source.Get(),
                                         input_description.Texture2D.ArraySlice, &box);
        }
        // A blit that needed scaling also succeeds, with the target left as it was. Check the
        // recorded rectangles for scaled output, not the pixels.
        return S_OK;
    }

    // Everything else the renderer never calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
    // ID3D11DeviceChild
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID guid, UINT* pDataSize, void* pData) override {
        // Unlike FakeNv12Texture, which passes private data on, this context refuses it.
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID guid, UINT DataSize, const void* pData) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID guid, const IUnknown* pData) override {
        return E_NOTIMPL;
    }
    // ID3D11VideoContext
    HRESULT STDMETHODCALLTYPE GetDecoderBuffer(ID3D11VideoDecoder* decoder,
                                               D3D11_VIDEO_DECODER_BUFFER_TYPE type, UINT* buffer_size,
                                               void** buffer) override {
        // The decoder calls fail outright: this context only stands in for the processor side of
        // the interface.
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder,
                                                   D3D11_VIDEO_DECODER_BUFFER_TYPE type) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderBeginFrame(ID3D11VideoDecoder* decoder,
                                                ID3D11VideoDecoderOutputView* view, UINT key_size,
                                                const void* key) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderEndFrame(ID3D11VideoDecoder* decoder) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, UINT buffers_count,
                         const D3D11_VIDEO_DECODER_BUFFER_DESC* buffer_desc) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderExtension(ID3D11VideoDecoder* decoder,
                                               const D3D11_VIDEO_DECODER_EXTENSION* extension) override {
        return E_NOTIMPL;
    }
    // The empty setters from here on change nothing and add no name to calls, so a test cannot
    // tell from the state that they were used. One that starts to matter needs the same lock, name
    // and value as the recording setters above.
    void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace(
        ID3D11VideoProcessor* processor, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputAlphaFillMode(
        ID3D11VideoProcessor* processor, D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE alpha_fill_mode,
        UINT stream_idx) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputConstriction(ID3D11VideoProcessor* processor,
                                                               WINBOOL enable, SIZE size) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputStereoMode(ID3D11VideoProcessor* processor,
                                                             WINBOOL enable) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorSetOutputExtension(ID3D11VideoProcessor* processor,
                                                               const GUID* guid, UINT data_size,
                                                               void* data) override {
        return E_NOTIMPL;
    }
    // The empty getters leave their output parameters untouched: the caller keeps whatever it had
    // in them, not the recorded target. Tests read VideoProcessorState instead.
    void STDMETHODCALLTYPE VideoProcessorGetOutputTargetRect(ID3D11VideoProcessor* processor,
                                                             WINBOOL* enabled, RECT* rect) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputBackgroundColor(ID3D11VideoProcessor* processor,
                                                                  WINBOOL* y_cb_cr,
                                                                  D3D11_VIDEO_COLOR* color) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace(
        ID3D11VideoProcessor* processor, D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputAlphaFillMode(
        ID3D11VideoProcessor* processor, D3D11_VIDEO_PROCESSOR_ALPHA_FILL_MODE* alpha_fill_mode,
        UINT* stream_idx) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputConstriction(ID3D11VideoProcessor* processor,
                                                               WINBOOL* enabled, SIZE* size) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputStereoMode(ID3D11VideoProcessor* processor,
                                                             WINBOOL* enabled) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorGetOutputExtension(ID3D11VideoProcessor* processor,
                                                               const GUID* guid, UINT data_size,
                                                               void* data) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE
    VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* processor, UINT stream_idx,
                                      const D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamOutputRate(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                             D3D11_VIDEO_PROCESSOR_OUTPUT_RATE rate,
                                                             WINBOOL repeat,
                                                             const DXGI_RATIONAL* custom_rate) override {}
    // No alpha is recorded or blended; the blit copies source pixels over the destination as they
    // are.
    void STDMETHODCALLTYPE VideoProcessorSetStreamAlpha(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                        WINBOOL enable, float alpha) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamPalette(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                          UINT entry_count, const UINT* entries) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamPixelAspectRatio(
        ID3D11VideoProcessor* processor, UINT stream_idx, WINBOOL enable,
        const DXGI_RATIONAL* src_aspect_ratio, const DXGI_RATIONAL* dst_aspect_ratio) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamLumaKey(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                          WINBOOL enable, float lower, float upper) override {
    }
    void STDMETHODCALLTYPE VideoProcessorSetStreamStereoFormat(
        ID3D11VideoProcessor* processor, UINT stream_idx, WINBOOL enable,
        D3D11_VIDEO_PROCESSOR_STEREO_FORMAT format, WINBOOL left_view_frame0, WINBOOL base_view_frame0,
        D3D11_VIDEO_PROCESSOR_STEREO_FLIP_MODE flip_mode, int mono_offset) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorSetStreamExtension(ID3D11VideoProcessor* processor,
                                                               UINT stream_idx, const GUID* guid,
                                                               UINT data_size, void* data) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE VideoProcessorGetStreamFrameFormat(ID3D11VideoProcessor* processor,
                                                              UINT stream_idx,
                                                              D3D11_VIDEO_FRAME_FORMAT* format) override {}
    void STDMETHODCALLTYPE
    VideoProcessorGetStreamColorSpace(ID3D11VideoProcessor* processor, UINT stream_idx,
                                      D3D11_VIDEO_PROCESSOR_COLOR_SPACE* color_space) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamOutputRate(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                             D3D11_VIDEO_PROCESSOR_OUTPUT_RATE* rate,
                                                             WINBOOL* repeat,
                                                             DXGI_RATIONAL* custom_rate) override {}
    // Does not report the recorded source rectangle, although its setter keeps one; the same goes
    // for the destination rectangle below.
    void STDMETHODCALLTYPE VideoProcessorGetStreamSourceRect(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                             WINBOOL* enabled, RECT* rect) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamDestRect(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                           WINBOOL* enabled, RECT* rect) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamAlpha(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                        WINBOOL* enabled, float* alpha) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamPalette(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                          UINT entry_count, UINT* entries) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamPixelAspectRatio(ID3D11VideoProcessor* processor,
                                                                   UINT stream_idx, WINBOOL* enabled,
                                                                   DXGI_RATIONAL* src_aspect_ratio,
                                                                   DXGI_RATIONAL* dst_aspect_ratio) override {
    }
    void STDMETHODCALLTYPE VideoProcessorGetStreamLumaKey(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                          WINBOOL* enabled, float* lower,
                                                          float* upper) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamStereoFormat(
        ID3D11VideoProcessor* processor, UINT stream_idx, WINBOOL* enabled,
        D3D11_VIDEO_PROCESSOR_STEREO_FORMAT* format, WINBOOL* left_view_frame0, WINBOOL* base_view_frame0,
        D3D11_VIDEO_PROCESSOR_STEREO_FLIP_MODE* flip_mode, int* mono_offset) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamAutoProcessingMode(ID3D11VideoProcessor* processor,
                                                                     UINT stream_idx,
                                                                     WINBOOL* enabled) override {}
    // Neither the enable flag nor the level is filled in here. The filters map has both.
    void STDMETHODCALLTYPE VideoProcessorGetStreamFilter(ID3D11VideoProcessor* processor, UINT stream_idx,
                                                         D3D11_VIDEO_PROCESSOR_FILTER filter,
                                                         WINBOOL* enabled, int* level) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorGetStreamExtension(ID3D11VideoProcessor* processor,
                                                               UINT stream_idx, const GUID* guid,
                                                               UINT data_size, void* data) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE NegotiateCryptoSessionKeyExchange(ID3D11CryptoSession* session, UINT data_size,
                                                                void* data) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE EncryptionBlt(ID3D11CryptoSession* session, ID3D11Texture2D* src_surface,
                                         ID3D11Texture2D* dst_surface, UINT iv_size, void* iv) override {}
    void STDMETHODCALLTYPE DecryptionBlt(ID3D11CryptoSession* session, ID3D11Texture2D* src_surface,
                                         ID3D11Texture2D* dst_surface, D3D11_ENCRYPTED_BLOCK_INFO* block_info,
                                         UINT key_size, const void* key, UINT iv_size, void* iv) override {}
    void STDMETHODCALLTYPE StartSessionKeyRefresh(ID3D11CryptoSession* session, UINT random_number_size,
                                                  void* random_number) override {}
    void STDMETHODCALLTYPE FinishSessionKeyRefresh(ID3D11CryptoSession* session) override {}
    HRESULT STDMETHODCALLTYPE GetEncryptionBltKey(ID3D11CryptoSession* session, UINT key_size,
                                                  void* key) override {
        // The protected content calls that return a result answer E_NOTIMPL, and those that return
        // nothing do nothing; no key or buffer is written.
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE NegotiateAuthenticatedChannelKeyExchange(ID3D11AuthenticatedChannel* channel,
                                                                       UINT data_size, void* data) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueryAuthenticatedChannel(ID3D11AuthenticatedChannel* channel, UINT input_size,
                                                        const void* input, UINT output_size,
                                                        void* output) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    ConfigureAuthenticatedChannel(ID3D11AuthenticatedChannel* channel, UINT input_size, const void* input,
                                  D3D11_AUTHENTICATED_CONFIGURE_OUTPUT* output) override {
        return E_NOTIMPL;
    }
    // Leaves both outputs as they were; the recorded rotation is in the shared state.
    void STDMETHODCALLTYPE
    VideoProcessorGetStreamRotation(ID3D11VideoProcessor* processor, UINT stream_idx, WINBOOL* enable,
                                    D3D11_VIDEO_PROCESSOR_ROTATION* rotation) override {}
    // ID3D11VideoContext1
    HRESULT STDMETHODCALLTYPE
    SubmitDecoderBuffers1(ID3D11VideoDecoder* decoder, UINT buffer_count,
                          const D3D11_VIDEO_DECODER_BUFFER_DESC1* buffer_desc) override {
        // Version 1 decoding is refused just like the calls of version 0, so the answer does not
        // depend on which version a caller uses.
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDataForNewHardwareKey(ID3D11CryptoSession* session, UINT input_size,
                                                       const void* input_data, UINT64* output_data) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CheckCryptoSessionStatus(ID3D11CryptoSession* session,
                                                       D3D11_CRYPTO_SESSION_STATUS* status) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderEnableDownsampling(ID3D11VideoDecoder* decoder,
                                                        DXGI_COLOR_SPACE_TYPE colour_space,
                                                        const D3D11_VIDEO_SAMPLE_DESC* output_desc,
                                                        UINT reference_frame_count) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DecoderUpdateDownsampling(ID3D11VideoDecoder* decoder,
                                                        const D3D11_VIDEO_SAMPLE_DESC* output_desc) override {
        return E_NOTIMPL;
    }
    // The colour spaces of version 1 are dropped just as those of version 0 are, so a colour space
    // choice shows neither in the state nor in the pixels.
    void STDMETHODCALLTYPE VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* processor,
                                                              DXGI_COLOR_SPACE_TYPE colour_space) override {}
    void STDMETHODCALLTYPE VideoProcessorSetOutputShaderUsage(ID3D11VideoProcessor* processor,
                                                              WINBOOL shader_usage) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputColorSpace1(ID3D11VideoProcessor* processor,
                                                              DXGI_COLOR_SPACE_TYPE* colour_space) override {}
    void STDMETHODCALLTYPE VideoProcessorGetOutputShaderUsage(ID3D11VideoProcessor* processor,
                                                              WINBOOL* shader_usage) override {}
    void STDMETHODCALLTYPE VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* processor,
                                                              UINT stream_index,
                                                              DXGI_COLOR_SPACE_TYPE colour_space) override {}
    void STDMETHODCALLTYPE VideoProcessorGetStreamColorSpace1(ID3D11VideoProcessor* processor,
                                                              UINT stream_index,
                                                              DXGI_COLOR_SPACE_TYPE* colour_space) override {}
    // The recorded mirror is not read back through here; an empty optional in the state says that
    // none was set.
    void STDMETHODCALLTYPE VideoProcessorGetStreamMirror(ID3D11VideoProcessor* processor, UINT stream_index,
                                                         WINBOOL* enable, WINBOOL* flip_horizontal,
                                                         WINBOOL* flip_vertical) override {}
    HRESULT STDMETHODCALLTYPE VideoProcessorGetBehaviorHints(
        ID3D11VideoProcessor* processor, UINT output_width, UINT output_height, DXGI_FORMAT output_format,
        UINT stream_count, const D3D11_VIDEO_PROCESSOR_STREAM_BEHAVIOR_HINT* streams,
        UINT* behaviour_hints) override {
        // The hints are not written on this failure, so a caller must check the result before
        // using them.
        return E_NOTIMPL;
    }
#pragma GCC diagnostic pop

private:
    // Shared with the fake device, so the failures and rectangles a test reads or sets through the
    // platform are the ones this context works with.
    VideoProcessorStatePtr state_;
    // The real immediate context that performs the copies. An immediate context is not
    // thread-safe, and the state's mutex covers only the copies made here, not other uses of the
    // same context.
    ComPtr<ID3D11DeviceContext> real_;
};

}  // namespace velmo::windows::test
