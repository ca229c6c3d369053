// Media Foundation and D3D11 stand-ins for the decoder's conversation with its transforms
// under Wine, which has no D3D11 video device and no D3D11-aware H.264 transform. Every method
// the decoder does not call returns E_NOTIMPL. Attribute stores and media types are real.
#pragma once

#include <d3d11.h>
#include <dxgi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "decoder/transform_source.h"
#include "platform/codec_api.h"
#include "source/attribute_forwarding.h"
#include "tests/fakes/fake_video_processor.h"

namespace velmo::windows::test {

using Microsoft::WRL::ComPtr;

// A real device as the renderer makes it (needs the display under Wine); null when it cannot.
inline ComPtr<ID3D11Device> make_wine_device() {
    // Tried in this order: 11_1 where the driver has it, otherwise 11_0. A device that reaches
    // neither counts as a failure.
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    ComPtr<ID3D11Device> device;
    // Video support is part of the request, so a driver without it fails here and not later at the
    // first video call. The immediate context is not asked for; a test that needs it gets it from
    // the device.
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, levels,
                                 2, D3D11_SDK_VERSION, &device, nullptr, nullptr))) {
        // Makes the result null on failure whatever the call left in the pointer, so callers need
        // to test just the pointer.
        device.Reset();
    }
    return device;
}

// A D3D11 video device with scripted decoder profiles and a scripted video processor.
class FakeVideoDevice : public ID3D11VideoDevice, public FakeRefCount {
public:
    // Held by shared pointer because the enumerators made below receive it too: a test can keep a
    // copy and read it after the device is gone. Its mutex guards what the Create methods write,
    // so a test reading while the decoder runs must take it as well.
    VideoProcessorStatePtr processing = std::make_shared<VideoProcessorState>();
    // Empty by default, which makes the device report no decoder profile at all; a test adds the
    // ones its decoder should find, in the order they are to be listed.
    std::vector<GUID> profiles;
    bool nv12_supported = true;
    // Zero makes the configuration query succeed and report that nothing fits, which is a
    // different path for the decoder than a failing call.
    UINT configurations = 1;
    std::vector<D3D11_VIDEO_DECODER_DESC> asked;  // what GetVideoDecoderConfigCount was asked

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // ID3D11Device is refused here, so there is no way back from the video device to the
        // FakeDevice that handed it out.
        if (riid != __uuidof(IUnknown) && riid != __uuidof(ID3D11VideoDevice)) return E_NOINTERFACE;
        *object = static_cast<ID3D11VideoDevice*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    UINT STDMETHODCALLTYPE GetVideoDecoderProfileCount() override {
        return static_cast<UINT>(profiles.size());
    }
    HRESULT STDMETHODCALLTYPE GetVideoDecoderProfile(UINT index, GUID* profile) override {
        if (index >= profiles.size()) return E_INVALIDARG;
        *profile = profiles[index];
        return S_OK;
    }
    // The profile is ignored; the format and nv12_supported decide. An unsupported format comes
    // back as FALSE with S_OK, so a caller that checks just the HRESULT would take it for
    // supported.
    HRESULT STDMETHODCALLTYPE CheckVideoDecoderFormat(const GUID*, DXGI_FORMAT format,
                                                      WINBOOL* supported) override {
        *supported = format == DXGI_FORMAT_NV12 && nv12_supported;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* description,
                                                         UINT* count) override {
        // A copy is kept because the description belongs to the caller and may be gone when the
        // test looks at it.
        asked.push_back(*description);
        *count = configurations;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC*,
                                                 const D3D11_VIDEO_DECODER_CONFIG*,
                                                 ID3D11VideoDecoder**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoProcessor(ID3D11VideoProcessorEnumerator*, UINT,
                                                   ID3D11VideoProcessor** processor) override {
        std::lock_guard lock(processing->mutex);
        // The count below is raised after this check, so it holds the processors really handed out
        // and not the refused attempts.
        if (FAILED(processing->failure("processor"))) return processing->failure("processor");
        ++processing->processors;
        *processor = make_fake<FakeProcessor>().Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateAuthenticatedChannel(D3D11_AUTHENTICATED_CHANNEL_TYPE,
                                                         ID3D11AuthenticatedChannel**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateCryptoSession(const GUID*, const GUID*, const GUID*,
                                                  ID3D11CryptoSession**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateVideoDecoderOutputView(ID3D11Resource*,
                                                           const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC*,
                                                           ID3D11VideoDecoderOutputView**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE
    CreateVideoProcessorInputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator*,
                                  const D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC* description,
                                  ID3D11VideoProcessorInputView** view) override {
        std::lock_guard lock(processing->mutex);
        // Recorded before the failure check, so a refused view still shows what was asked for.
        // Output views do it the other way round.
        processing->input_views.push_back(*description);
        if (FAILED(processing->failure("input view"))) return processing->failure("input view");
        *view = make_fake<FakeInputView>(ComPtr<ID3D11Resource>(resource), *description).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CreateVideoProcessorOutputView(ID3D11Resource* resource, ID3D11VideoProcessorEnumerator*,
                                   const D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC* description,
                                   ID3D11VideoProcessorOutputView** view) override {
        std::lock_guard lock(processing->mutex);
        if (FAILED(processing->failure("output view"))) return processing->failure("output view");
        // Reached by successful requests alone: after a scripted "output view" failure this list
        // has no entry for the attempt, while input_views would have one.
        processing->output_resources.emplace_back(resource);
        *view = make_fake<FakeOutputView>(ComPtr<ID3D11Resource>(resource), *description).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC* content,
                                   ID3D11VideoProcessorEnumerator** enumerator) override {
        std::lock_guard lock(processing->mutex);
        // The content description is kept even if the enumerator is then refused. On success the
        // enumerator shares this device's processing state, so what it reads or records there is
        // seen by the test through the same pointer.
        processing->enumerators.push_back(*content);
        if (FAILED(processing->failure("enumerator"))) return processing->failure("enumerator");
        *enumerator = make_fake<FakeProcessorEnumerator>(processing, *content).Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC*, UINT,
                                                    D3D11_VIDEO_DECODER_CONFIG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetContentProtectionCaps(const GUID*, const GUID*,
                                                       D3D11_VIDEO_CONTENT_PROTECTION_CAPS*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CheckCryptoKeyExchange(const GUID*, const GUID*, UINT, GUID*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
};

// A real Wine device that answers ID3D11VideoDevice with a fake one (or not at all); every
// other interface (IDXGIDevice, ...) comes from the real device.
class FakeDevice : public ID3D11Device, public FakeRefCount {
public:
    // The real device must not be null, since texture requests and unknown interfaces are passed
    // to it unchecked. The video device may be null; the device then refuses ID3D11VideoDevice,
    // like one without video support.
    FakeDevice(ComPtr<ID3D11Device> real, ComPtr<FakeVideoDevice> video)
        : real_(std::move(real)), video_(std::move(video)) {}
    bool refuse_dxgi = false;                    // answer IDXGIDevice with E_NOINTERFACE
    std::vector<D3D11_TEXTURE2D_DESC> textures;  // every CreateTexture2D request, as asked

    // Forwarded to the real device; Wine refuses NV12 with a shader-resource bind, so such a
    // request is made decoder-only there (the request itself is what tests look at).
    HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* description,
                                              const D3D11_SUBRESOURCE_DATA* data,
                                              ID3D11Texture2D** texture) override {
        // The request is stored before it is altered or can fail. An NV12 request with decoder and
        // shader-resource binds (0x200 | 0x8 = 0x208) is stored as 0x208 but reaches the real
        // device as 0x200; with the shader-resource bind alone it arrives there with no bind at
        // all. Other formats pass through with their binds unchanged.
        textures.push_back(*description);
        D3D11_TEXTURE2D_DESC made = *description;
        if (made.Format == DXGI_FORMAT_NV12) made.BindFlags &= D3D11_BIND_DECODER;
        return real_->CreateTexture2D(&made, data, texture);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // These two must answer with the wrapper itself. If they fell through to the real device,
        // the caller would get a pointer that bypasses the recording of textures and the fake
        // video device.
        if (riid == __uuidof(IUnknown) || riid == __uuidof(ID3D11Device)) {
            *object = static_cast<ID3D11Device*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == __uuidof(ID3D11VideoDevice)) {
            if (!video_) return E_NOINTERFACE;
            // The reference is counted on the video fake, not on this device, so each of the two
            // lives as long as its own holders need it.
            return video_->QueryInterface(riid, object);
        }
        // Has to stand before the forwarding below, because the real device would answer
        // IDXGIDevice.
        if (refuse_dxgi && riid == __uuidof(IDXGIDevice)) return E_NOINTERFACE;
        // What comes back belongs to the real device: asking it for ID3D11Device in turn yields
        // the real one, and textures made through that pointer do not appear in the list above.
        // The same holds for newer device interfaces such as ID3D11Device1.
        return real_->QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                           ID3D11Buffer**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateTexture1D(const D3D11_TEXTURE1D_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                              ID3D11Texture1D**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateTexture3D(const D3D11_TEXTURE3D_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                              ID3D11Texture3D**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource*,
                                                       const D3D11_SHADER_RESOURCE_VIEW_DESC*,
                                                       ID3D11ShaderResourceView**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D11Resource*,
                                                        const D3D11_UNORDERED_ACCESS_VIEW_DESC*,
                                                        ID3D11UnorderedAccessView**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource*, const D3D11_RENDER_TARGET_VIEW_DESC*,
                                                     ID3D11RenderTargetView**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateDepthStencilView(ID3D11Resource*, const D3D11_DEPTH_STENCIL_VIEW_DESC*,
                                                     ID3D11DepthStencilView**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC*, UINT, const void*, SIZE_T,
                                                ID3D11InputLayout**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateVertexShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                 ID3D11VertexShader**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateGeometryShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                   ID3D11GeometryShader**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateGeometryShaderWithStreamOutput(const void*, SIZE_T,
                                                                   const D3D11_SO_DECLARATION_ENTRY*, UINT,
                                                                   const UINT*, UINT, UINT,
                                                                   ID3D11ClassLinkage*,
                                                                   ID3D11GeometryShader**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreatePixelShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                ID3D11PixelShader**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateHullShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                               ID3D11HullShader**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateDomainShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                 ID3D11DomainShader**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateComputeShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                  ID3D11ComputeShader**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateClassLinkage(ID3D11ClassLinkage**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC*, ID3D11BlendState**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC*,
                                                      ID3D11DepthStencilState**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC*,
                                                    ID3D11RasterizerState**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC*, ID3D11SamplerState**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC*, ID3D11Query**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreatePredicate(const D3D11_QUERY_DESC*, ID3D11Predicate**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateCounter(const D3D11_COUNTER_DESC*, ID3D11Counter**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CreateDeferredContext(UINT, ID3D11DeviceContext**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE OpenSharedResource(HANDLE, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CheckFormatSupport(DXGI_FORMAT, UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CheckMultisampleQualityLevels(DXGI_FORMAT, UINT, UINT*) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE CheckCounterInfo(D3D11_COUNTER_INFO*) override {}
    HRESULT STDMETHODCALLTYPE CheckCounter(const D3D11_COUNTER_DESC*, D3D11_COUNTER_TYPE*, UINT*, LPSTR,
                                           UINT*, LPSTR, UINT*, LPSTR, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D11_FEATURE, void*, UINT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }
    // Zero, which is no feature level; the level of the real device is not passed on.
    D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override { return {}; }
    UINT STDMETHODCALLTYPE GetCreationFlags() override { return {}; }
    HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override { return E_NOTIMPL; }
    // There is no result code to report a refusal with, and the caller's pointer is left as it
    // was. It has to be null beforehand for the caller to notice that no context came.
    void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext**) override {}
    HRESULT STDMETHODCALLTYPE SetExceptionMode(UINT) override { return E_NOTIMPL; }
    UINT STDMETHODCALLTYPE GetExceptionMode() override { return {}; }

private:
    ComPtr<ID3D11Device> real_;
    ComPtr<FakeVideoDevice> video_;
};

// IMFAttributes over a real store, for fakes that are attribute stores (the media source's
// own forwarding, with a store of its own from the start).
template <typename Base>
class ForwardingAttributes : public source::AttributeForwarding<Base> {
protected:
    // The store has to exist before the first forwarded call, as the forwarding goes through
    // store_. Four is just the room reserved at the start; the store grows when more keys are set.
    // The this-> is required because store_ sits in a base that depends on the template parameter.
    ForwardingAttributes() { MFCreateAttributes(&this->store_, 4); }
};

// A real attribute store whose SetUINT32 can be refused for one key.
class FakeAttributes : public ForwardingAttributes<IMFAttributes>, public FakeRefCount {
public:
    // The key and the error its SetUINT32 returns. FakeTransform writes its own attributes while
    // it is being built, before a test can reach this field, so a refusal affects later writes
    // alone.
    std::optional<std::pair<GUID, HRESULT>> refuse_set;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (riid != __uuidof(IUnknown) && riid != __uuidof(IMFAttributes)) return E_NOINTERFACE;
        *object = static_cast<IMFAttributes*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE SetUINT32(REFGUID guidKey, UINT32 unValue) override {
        // A refused write leaves the store as it was: a value set earlier under this key can still
        // be read back, and other keys and other value types are not affected.
        if (refuse_set && refuse_set->first == guidKey) return refuse_set->second;
        return store_->SetUINT32(guidKey, unValue);
    }
};

// A decoder transform, synchronous or asynchronous, with scripted answers; it records every
// message, media type and low-latency value it receives.
class FakeTransform : public IMFTransform,
                      public ICodecAPI,
                      public IMFMediaEventGenerator,
                      public IMFShutdown,
                      public FakeRefCount {
public:
    // Moved into the transform when it is built and private from then on, so a test fills it in
    // completely beforehand. The result queues and hold_outputs are used up as the calls come in;
    // the other fields keep their values.
    struct Script {
        // Sets the attribute and nothing more. Whether events flow depends on event_generator, so
        // a script can also describe a transform that claims to be asynchronous but offers no
        // events.
        bool async = false;            // MF_TRANSFORM_ASYNC
        bool d3d11_aware = true;       // MF_SA_D3D11_AWARE
        // Also decides whether there is an event queue. Without one, starting the stream and
        // accepting input post nothing, and the event methods return E_NOTIMPL.
        bool event_generator = false;  // answers IMFMediaEventGenerator
        bool codec_api = true;         // answers ICodecAPI
        // What GetValue(CODECAPI_AVLowLatencyMode) answers; unset: what SetValue wrote.
        std::optional<std::pair<VARTYPE, LONGLONG>> low_latency_readback;
        bool keep_mf_low_latency = true;  // false: MF_LOW_LATENCY reads back 0
        std::vector<GUID> output_subtypes = {MFVideoFormat_NV12};
        // Returned for the first index past the list. Another error here plays a transform whose
        // type enumeration breaks off instead of ending normally.
        HRESULT after_output_types = MF_E_NO_MORE_TYPES;
        // Reported to the decoder but not obeyed by this fake: ProcessOutput goes by whether the
        // caller supplied a sample, whatever the flags promise.
        DWORD stream_flags = 0;
        bool stream_attributes = true;  // GetOutputStreamAttributes answers
        // A message listed here returns its code and is still recorded; one that is not listed
        // succeeds.
        std::map<MFT_MESSAGE_TYPE, HRESULT> message_results;
        // Decoding (synchronous model): each accepted input becomes one picture, in order,
        // stamped with the input's time, on a texture of the device below.
        ComPtr<ID3D11Device> output_device;
        DXGI_FORMAT output_format = DXGI_FORMAT_NV12;
        UINT output_bind = D3D11_BIND_DECODER;     // Wine makes NV12 only without binds or decoder-only
        UINT output_width = 0, output_height = 0;  // 0: the input type's frame size
        bool stamp_time = true;
        // One entry is used per call. S_OK in the queue lets that input through, so {S_OK,
        // MF_E_NOTACCEPTING} accepts the first, turns away the second and accepts those after it.
        std::deque<HRESULT> input_results;  // ProcessInput answers; S_OK when empty
        // ProcessOutput answers taken before the normal behaviour: S_OK here means "S_OK
        // without a sample"; MF_E_TRANSFORM_STREAM_CHANGE and failures are returned as they are.
        std::deque<HRESULT> output_results;
        int hold_outputs = 0;  // the first N inputs come out only with a later input's picture
        // Event-driven model (with event_generator): a real event queue; START_OF_STREAM posts
        // NeedInput, each accepted input posts HaveOutput and NeedInput.
        UINT32 need_input_stream = 0;       // the stream id NeedInput names
        int need_inputs_after = -1;         // inputs after which no NeedInput comes any more (-1: never)
        // A failing status does not withdraw the picture: it stays queued and ProcessOutput would
        // still deliver it.
        HRESULT have_output_status = S_OK;  // the status HaveOutput events carry
        std::vector<MediaEventType> extra_events_at_start;
        int need_input_delay_ms = 0;  // > 0: each NeedInput comes from a worker thread this much later
    };

    ~FakeTransform() override {
        // Destroying a std::thread that is still joinable ends the process, so the delayed posters
        // are waited for. The last Release may therefore block for up to need_input_delay_ms.
        for (auto& worker : workers_) worker.join();
    }
    explicit FakeTransform(Script script) : script_(std::move(script)) {
        if (script_.event_generator) MFCreateEventQueue(&queue_);
        attributes_ = make_fake<FakeAttributes>();
        // Left out entirely for a synchronous transform, so reading the key fails as it would on a
        // store that never had it. The D3D11 flag below is written in both cases and reads back as
        // FALSE when the script says so.
        if (script_.async) attributes_->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
        attributes_->SetUINT32(MF_SA_D3D11_AWARE, script_.d3d11_aware ? TRUE : FALSE);
        if (script_.stream_attributes) MFCreateAttributes(&stream_attributes_, 2);
    }

    // Recorded.
    std::vector<MFT_MESSAGE_TYPE> messages;
    // Same index as messages: the parameter at position i came with the message at position i. The
    // records in this class have no lock, so a test reads them while no other thread is calling
    // the transform.
    std::vector<ULONG_PTR> message_params;
    // The last types set, kept as references to the caller's own objects. Changes made to a type
    // after it was set show up here too.
    ComPtr<IMFMediaType> input_type, output_type;
    std::vector<std::pair<VARTYPE, LONGLONG>> low_latency_writes;
    int shutdowns = 0;
    HRESULT refuse_restart = S_OK;  // set after configuration: START_OF_STREAM fails from then on
    struct Input {
        // Minus one marks a time that was never filled in and keeps it apart from a real time of
        // zero, which the first picture of a stream may well have.
        LONGLONG time = -1, duration = -1;
        UINT32 clean_point = 0, discontinuity = 0;
    };
    std::vector<Input> inputs;                      // every accepted input
    // Filled by ProcessOutput when the caller brings a sample that wraps a D3D11 texture. Textures
    // this fake makes itself are not listed.
    std::vector<D3D11_TEXTURE2D_DESC> own_samples;  // textures of the samples the decoder offered
    ComPtr<FakeAttributes> attributes() const { return attributes_; }
    ComPtr<IMFAttributes> stream_attributes() const { return stream_attributes_; }
    // Counts calls, including those that were answered with a failure.
    std::size_t count(MFT_MESSAGE_TYPE type) const {
        std::size_t n = 0;
        for (auto m : messages) n += m == type;
        return n;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // IUnknown needs one fixed answer, because COM compares these pointers to tell whether two
        // interfaces belong to one object. Each branch casts to its own base: the bases lie at
        // different addresses, and a pointer to the wrong one would call through the wrong method
        // table.
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFTransform)) {
            *object = static_cast<IMFTransform*>(this);
        } else if (riid == __uuidof(ICodecAPI) && script_.codec_api) {
            *object = static_cast<ICodecAPI*>(this);
        } else if (riid == __uuidof(IMFMediaEventGenerator) && script_.event_generator) {
            *object = static_cast<IMFMediaEventGenerator*>(this);
        } else if (riid == __uuidof(IMFShutdown)) {
            *object = static_cast<IMFShutdown*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }

    // IMFTransform, as far as the set-up calls it.
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) override {
        *attributes = attributes_.Get();
        // The caller receives a reference of its own to the same store that attributes() returns,
        // so what the decoder writes can be read by the test afterwards.
        attributes_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes** attributes) override {
        *attributes = nullptr;
        if (!stream_attributes_) return E_NOTIMPL;
        *attributes = stream_attributes_.Get();
        stream_attributes_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
        // Recorded before the answer is chosen, so a refused message still shows that it was sent
        // and in which order.
        messages.push_back(message);
        message_params.push_back(param);
        const auto it = script_.message_results.find(message);
        HRESULT result = it == script_.message_results.end() ? S_OK : it->second;
        // Takes precedence over a result scripted for this message. A test can thus let the first
        // start succeed and make a later restart fail, although the script itself can no longer be
        // changed.
        if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM && FAILED(refuse_restart)) result = refuse_restart;
        // Events follow a successful start only, as a transform that refused to start asks for no
        // input. The extra events go in first, so the decoder has to get past them before it meets
        // NeedInput.
        if (SUCCEEDED(result) && message == MFT_MESSAGE_NOTIFY_START_OF_STREAM && queue_) {
            for (MediaEventType type : script_.extra_events_at_start) post(type, S_OK);
            post_need_input();
        }
        return result;
    }
    // Queues an event as the transform's worker would.
    void post(MediaEventType type, HRESULT status) {
        // Needs the event queue, so callers check queue_ first. The result of queueing is ignored:
        // once the queue has been shut down, the event is simply dropped.
        ComPtr<IMFMediaEvent> event;
        MFCreateMediaEvent(type, GUID_NULL, status, nullptr, &event);
        queue_->QueueEvent(event.Get());
    }
    void post_need_input() {
        // Counts accepted inputs. With a limit of 2, the start posts a request (0 inputs) and so
        // does the first input (1), but the second does not (2 >= 2): two requests in total. A
        // limit of 0 suppresses even the one at the start.
        if (script_.need_inputs_after >= 0 && static_cast<int>(inputs.size()) >= script_.need_inputs_after)
            return;
        if (script_.need_input_delay_ms > 0) {
            // As a hardware transform's own thread would: later, from elsewhere.
            workers_.emplace_back(
                [queue = queue_, stream = script_.need_input_stream, ms = script_.need_input_delay_ms] {
                    // The thread works on copies of the queue pointer, stream id and delay and
                    // never touches the transform, whose other fields have no lock. Its own
                    // reference keeps the queue valid while it sleeps; if the queue is shut down
                    // meanwhile, queueing fails and the event is lost.
                    Sleep(static_cast<DWORD>(ms));
                    ComPtr<IMFMediaEvent> event;
                    MFCreateMediaEvent(METransformNeedInput, GUID_NULL, S_OK, nullptr, &event);
                    event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, stream);
                    queue->QueueEvent(event.Get());
                });
            return;
        }
        ComPtr<IMFMediaEvent> event;
        MFCreateMediaEvent(METransformNeedInput, GUID_NULL, S_OK, nullptr, &event);
        // An event-driven decoder reads from this attribute which stream wants data. post() sets
        // no attributes, which is why NeedInput events are built separately.
        event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, script_.need_input_stream);
        queue_->QueueEvent(event.Get());
    }
    // Empties the queue while counting, so a second call returns 0 unless new events came in
    // between. NO_WAIT makes GetEvent fail on an empty queue instead of blocking, and that
    // failure, like any other, ends the count. Needs the event queue.
    std::size_t queued_events() {
        std::size_t n = 0;
        for (;;) {
            ComPtr<IMFMediaEvent> event;
            if (FAILED(queue_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event))) return n;
            ++n;
        }
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD, IMFMediaType* type, DWORD) override {
        input_type = type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
        output_type = type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** type) override {
        *type = nullptr;
        // With the default script, index 0 offers NV12 and index 1 returns MF_E_NO_MORE_TYPES. The
        // types offered carry a major type and a subtype but no frame size, so a decoder that
        // needs the size must take it from elsewhere.
        if (index >= script_.output_subtypes.size()) return script_.after_output_types;
        ComPtr<IMFMediaType> offered;
        MFCreateMediaType(&offered);
        offered->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        offered->SetGUID(MF_MT_SUBTYPE, script_.output_subtypes[index]);
        *type = offered.Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD, IMFSample* sample, DWORD) override {
        // A scripted refusal returns before anything is recorded: the input does not appear in
        // inputs, makes no picture and posts no event. The decoder has to offer the same sample
        // again if it is to count.
        if (!script_.input_results.empty()) {
            const HRESULT hr = script_.input_results.front();
            script_.input_results.pop_front();
            if (FAILED(hr) || hr == MF_E_NOTACCEPTING) return hr;
        }
        Input input;
        sample->GetSampleTime(&input.time);
        sample->GetSampleDuration(&input.duration);
        sample->GetUINT32(MFSampleExtension_CleanPoint, &input.clean_point);
        sample->GetUINT32(MFSampleExtension_Discontinuity, &input.discontinuity);
        inputs.push_back(input);
        // With hold_outputs = 2 and inputs at times 0, 1 and 2, the first two are recorded in
        // inputs but never queued; the first picture to come out carries time 2.
        if (script_.hold_outputs > 0) {
            --script_.hold_outputs;  // swallowed: its picture never comes
        } else {
            // The picture is queued before its event is posted, so a decoder woken by HaveOutput
            // finds it there.
            queued_.push_back(input.time);
            if (queue_) post(METransformHaveOutput, script_.have_output_status);
        }
        // Also done for a held input; otherwise an event-driven decoder would wait forever for
        // permission to send the next one. This input is already in inputs, so it counts towards
        // need_inputs_after.
        if (queue_) post_need_input();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                            DWORD* status) override {
        *status = 0;
        if (count != 1) return E_INVALIDARG;
        // Scripted answers come before the pictures and use none up. With one picture waiting and
        // {MF_E_TRANSFORM_STREAM_CHANGE}, the first call reports the change and the second
        // delivers the picture.
        if (!script_.output_results.empty()) {
            const HRESULT hr = script_.output_results.front();
            script_.output_results.pop_front();
            return hr;  // S_OK: no sample
        }
        if (queued_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        // Taken off the queue before a texture is made for it, so if that fails below, this
        // picture is gone and the next call moves on to the following one.
        const LONGLONG time = queued_.front();
        queued_.pop_front();
        IMFSample* target = buffers[0].pSample;
        // The decoder brought its own sample. Nothing is drawn into it; its texture description is
        // noted so that a test can check size, format and binds. A sample that wraps no D3D11
        // texture is accepted without a note.
        if (target != nullptr) {
            ComPtr<IMFMediaBuffer> buffer;
            ComPtr<IMFDXGIBuffer> surface;
            ComPtr<ID3D11Texture2D> texture;
            if (SUCCEEDED(target->GetBufferByIndex(0, &buffer)) && SUCCEEDED(buffer.As(&surface)) &&
                SUCCEEDED(surface->GetResource(IID_PPV_ARGS(&texture)))) {
                D3D11_TEXTURE2D_DESC description{};
                texture->GetDesc(&description);
                own_samples.push_back(description);
            }
        } else {
            UINT32 width = script_.output_width, height = script_.output_height;
            // A width of 0 takes both dimensions from the input type, even if a height was
            // scripted. Scripting 1920 x 1088 against an input type of 1920 x 1080 gives a picture
            // with padding rows, as decoders working in 16-line blocks produce.
            if (width == 0 && input_type)
                MFGetAttributeSize(input_type.Get(), MF_MT_FRAME_SIZE, &width, &height);
            D3D11_TEXTURE2D_DESC description{};
            description.Width = width;
            description.Height = height;
            description.MipLevels = 1;
            description.ArraySize = 1;
            description.Format = script_.output_format;
            description.SampleDesc.Count = 1;
            description.Usage = D3D11_USAGE_DEFAULT;
            description.BindFlags = script_.output_bind;
            ComPtr<ID3D11Texture2D> texture;
            // The script must name a device whenever the decoder brings no sample, since the
            // pointer is not checked here. If that device is a FakeDevice, the request also lands
            // in its texture list.
            HRESULT hr = script_.output_device->CreateTexture2D(&description, nullptr, &texture);
            if (FAILED(hr)) return hr;
            ComPtr<IMFMediaBuffer> buffer;
            hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture.Get(), 0, FALSE, &buffer);
            if (FAILED(hr)) return hr;
            ComPtr<IMFSample> made;
            MFCreateSample(&made);
            made->AddBuffer(buffer.Get());
            // The sample's one reference moves into the caller's buffer; without Detach it would
            // be released at the end of this block and the caller would hold a dead pointer.
            target = made.Detach();
            buffers[0].pSample = target;  // the caller releases it
        }
        // The time of the input this picture came from, which lets the decoder match pictures to
        // inputs. With stamp_time off, a new sample has no time and one the caller brought keeps
        // whatever it had.
        if (script_.stamp_time) target->SetSampleTime(time);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
        *info = MFT_OUTPUT_STREAM_INFO{};
        // Size and alignment stay 0; the flags are the one thing scripted here.
        info->dwFlags = script_.stream_flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

    // ICodecAPI: only the low-latency property.
    HRESULT STDMETHODCALLTYPE IsSupported(const GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsModifiable(const GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(const GUID* api, VARIANT* value) override {
        // MF_LOW_LATENCY and CODECAPI_AVLowLatencyMode are the same GUID, so this is the codec
        // property under its attribute name.
        if (*api != MF_LOW_LATENCY) return E_NOTIMPL;
        // A scripted readback wins over what was written, which plays a transform that accepts the
        // setting but does not keep it. Otherwise the last write is returned with its type. With
        // neither, the call fails.
        std::optional<std::pair<VARTYPE, LONGLONG>> answer = script_.low_latency_readback;
        if (!answer && !low_latency_writes.empty()) answer = low_latency_writes.back();
        if (!answer) return E_FAIL;
        value->vt = answer->first;
        // The number has to go into the union member that belongs to the type, because the caller
        // reads the member vt names. Types not listed get the full 64 bits.
        switch (answer->first) {
            case VT_BOOL:
                value->boolVal = static_cast<VARIANT_BOOL>(answer->second);
                break;
            case VT_UI4:
                value->ulVal = static_cast<ULONG>(answer->second);
                break;
            case VT_I4:
                value->lVal = static_cast<LONG>(answer->second);
                break;
            default:
                value->llVal = answer->second;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* value) override {
        if (*api != MF_LOW_LATENCY) return E_NOTIMPL;
        // The type is recorded next to the number because decoders differ in which one they
        // accept. For types other than VT_UI4 the whole 64-bit union is kept, and GetValue narrows
        // it again to the type on the way back.
        low_latency_writes.emplace_back(value->vt, value->vt == VT_UI4 ? value->ulVal : value->llVal);
        // Overwrites what the decoder put in the attribute store before this call; a value it
        // writes there afterwards would stay.
        if (!script_.keep_mf_low_latency) attributes_->SetUINT32(MF_LOW_LATENCY, 0);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllSettings(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettings(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override {
        return E_NOTIMPL;
    }

    // IMFMediaEventGenerator over the real queue.
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent** event) override {
        // Without MF_EVENT_FLAG_NO_WAIT this blocks until an event arrives or Shutdown() closes
        // the queue.
        return queue_ ? queue_->GetEvent(flags, event) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        return queue_ ? queue_->BeginGetEvent(callback, state) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        return queue_ ? queue_->EndGetEvent(result, event) : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                         const PROPVARIANT* value) override {
        return queue_ ? queue_->QueueEventParamVar(type, extended, status, value) : E_NOTIMPL;
    }

    // IMFShutdown.
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        ++shutdowns;
        // Ends waits on the queue with an error, so a decoder thread blocked in GetEvent returns.
        // NeedInput events still on their way from a delayed worker are dropped after this.
        if (queue_) queue_->Shutdown();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS*) override { return E_NOTIMPL; }

private:
    Script script_;
    std::deque<LONGLONG> queued_;       // times of the pictures still to come out
    std::vector<std::thread> workers_;  // delayed NeedInput posters, joined at destruction
    ComPtr<IMFMediaEventQueue> queue_;  // event-driven model only
    ComPtr<FakeAttributes> attributes_;
    ComPtr<IMFAttributes> stream_attributes_;
};

// An activation object over a real attribute store (name, class), with a scripted activation.
class FakeActivate : public ForwardingAttributes<IMFActivate>, public FakeRefCount {
public:
    // The object may be null if the activation is scripted to fail, because it is not touched
    // then; with a successful result it has to be set.
    FakeActivate(ComPtr<IMFTransform> object, const wchar_t* name, HRESULT activate_result = S_OK)
        : object_(std::move(object)), activate_result_(activate_result) {
        // Without a name the key is missing altogether, so the decoder meets a candidate whose
        // name cannot be read instead of one with an empty name.
        if (name != nullptr) this->store_->SetString(MFT_FRIENDLY_NAME_Attribute, name);
    }
    int activations = 0;
    int shutdowns = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // IMFActivate derives from IMFAttributes, so one pointer can serve all three interfaces.
        if (riid != __uuidof(IUnknown) && riid != __uuidof(IMFAttributes) && riid != __uuidof(IMFActivate)) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IMFActivate*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** object) override {
        // Counted before the result is decided, so failed activations are included.
        ++activations;
        *object = nullptr;
        if (FAILED(activate_result_)) return activate_result_;
        // Hands out the same transform each time, where a real activation object may be asked for
        // a new one after a shutdown. State from an earlier activation is therefore still present
        // in the second.
        return object_->QueryInterface(riid, object);
    }
    HRESULT STDMETHODCALLTYPE ShutdownObject() override {
        // Counts the call and leaves the transform alone; its own shutdowns counter moves only
        // when its Shutdown() is called, so a test can tell the two ways apart.
        ++shutdowns;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DetachObject() override { return E_NOTIMPL; }

private:
    ComPtr<IMFTransform> object_;
    HRESULT activate_result_;
};

// Hardware candidates and the system transform, as the test sets them.
class FakeTransformSource : public TransformSource {
public:
    // Offered in this order. Like the results and the system transform it has no lock, so it is
    // set while the decoder thread is not using the source; the two counters are atomic and can be
    // read at any time.
    std::vector<ComPtr<IMFActivate>> hardware;
    HRESULT enumerate_result = S_OK;
    ComPtr<IMFTransform> system;
    HRESULT system_result = S_OK;
    // Counted on the decoder thread, read by the test's.
    std::atomic<int> enumerations{0};
    std::atomic<int> system_creations{0};

    HRESULT enumerate_hardware(std::vector<ComPtr<IMFActivate>>& activations) override {
        ++enumerations;
        // Emptied first, so a failed enumeration cannot leave the caller with candidates from an
        // earlier one.
        activations.clear();
        if (FAILED(enumerate_result)) return enumerate_result;
        // Copies the pointers and adds references. A repeated enumeration yields the same
        // activation objects, and their counters add up over the attempts.
        activations = hardware;
        return S_OK;
    }
    HRESULT create_system(ComPtr<IMFTransform>& transform) override {
        ++system_creations;
        // Cleared before the check, so a failure leaves no old transform behind. On success the
        // caller shares the transform held here, and a second creation returns that same object
        // with its records so far.
        transform.Reset();
        if (FAILED(system_result)) return system_result;
        transform = system;
        return S_OK;
    }
};

}  // namespace velmo::windows::test
