// The media source in-process under Wine with real Media Foundation objects: the class
// factory and module counts, activation, the source's calls by state and its events, the
// published format, and the stream's sample delivery against a fake allocator, without a
// receiver (every picture the placeholder).
#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <set>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/com_owners.h"
#include "diagnostics/utf16.h"
#include "pipe/pipe_token_attribute.h"
#include "source/activate.h"
#include "source/class_factory.h"
#include "source/media_source.h"
#include "source/module.h"
#include "source/source_rules.h"
#include "tests/fakes/debug_output_reader.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/fake_media_source.h"
#include "tests/fakes/frame_pipe_client.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/section_keyed_mutex.h"
#include "vcam/frame_pipe_server.h"

namespace velmo::source {
namespace {

using Microsoft::WRL::ComPtr;
using windows::test::FakeBuffer2D;
using windows::test::FakeSampleAllocator;
using windows::test::FakeSensorProfile;
using windows::test::FakeSensorProfileCollection;
using windows::test::make_fake;

// No receiver listens on this pipe: every picture is the placeholder.
ActivationOptions test_options() {
    // Tests that need a receiver, another device or a missing sensor DLL start from these options
    // and replace single fields.
    ActivationOptions options;
    options.sensors = &windows::test::fake_sensor_profile_functions();
    // The process id keeps the name clear of other runs that may have a server open.
    options.stream.pipe_name =
        u"\\\\.\\pipe\\velmo-source-test-" + windows::u16_from_wide(std::to_wstring(GetCurrentProcessId()));
    return options;
}

// Hands out an initialised activation object. The smart pointer adopts the reference that `new`
// created, so no extra one keeps the object alive and live_objects() can return to 0.
ComPtr<IMFActivate> make_activate(ActivationOptions options = test_options()) {
    const ComPtr<VelmoActivate> activate = windows::adopt(new VelmoActivate(std::move(options)));
    EXPECT_EQ(activate->initialize(), S_OK);
    ComPtr<IMFActivate> result;
    activate.As(&result);
    return result;
}

// On failure the test is marked failed and an empty pointer comes back, so callers go on with a
// null source.
ComPtr<IMFMediaSourceEx> activate_source(IMFActivate* activate) {
    ComPtr<IMFMediaSourceEx> source;
    EXPECT_EQ(
        activate->ActivateObject(__uuidof(IMFMediaSourceEx), reinterpret_cast<void**>(source.GetAddressOf())),
        S_OK);
    return source;
}

// Owns the value it holds. Copying is deleted because two copies would both clear the same
// PROPVARIANT and release its object twice.
struct Event {
    MediaEventType type = MEUnknown;
    HRESULT status = S_OK;
    PROPVARIANT value{};
    Event() = default;
    Event(const Event&) = delete;
    ~Event() { PropVariantClear(&value); }
};

// The next queued event, or MEUnknown when none is queued.
bool next_event(IMFMediaEventGenerator* generator, Event& event) {
    ComPtr<IMFMediaEvent> e;
    // Fails on an empty queue and equally after Shutdown, so loops over this function end in both
    // cases.
    if (FAILED(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, &e))) return false;
    e->GetType(&event.type);
    e->GetStatus(&event.status);
    // Callers reuse one Event for a whole loop; without this the previous event's object would be
    // leaked when the value is overwritten.
    PropVariantClear(&event.value);
    e->GetValue(&event.value);
    return true;
}

// Empties the queue as it reads, so a following call reports just the events that came in between.
std::vector<MediaEventType> drain_types(IMFMediaEventGenerator* generator) {
    std::vector<MediaEventType> types;
    for (Event e; next_event(generator, e);) types.push_back(e.type);
    return types;
}

// Makes a fresh descriptor for each start. The zeroed position is VT_EMPTY and GUID_NULL is the
// default time format, which together ask for a start from the current position. With `select`
// false the source is given nothing to start.
HRESULT start(IMFMediaSourceEx* source, bool select = true) {
    ComPtr<IMFPresentationDescriptor> descriptor;
    const HRESULT made = source->CreatePresentationDescriptor(&descriptor);
    if (FAILED(made)) return made;
    if (select) {
        descriptor->SelectStream(0);
    } else {
        descriptor->DeselectStream(0);
    }
    PROPVARIANT position{};
    return source->Start(descriptor.Get(), &GUID_NULL, &position);
}

// A started source with the fake allocator, and its stream from the MENewStream event.
struct Running {
    ComPtr<IMFActivate> activate;
    ComPtr<IMFMediaSourceEx> source;
    ComPtr<FakeSampleAllocator> allocator = make_fake<FakeSampleAllocator>();
    ComPtr<IMFMediaStream2> stream;

    // prepare: what Frame Server would set on the activation (the camera's token, its link).
    explicit Running(LONG pitch_2d = 0, ActivationOptions options = test_options(),
                     ComPtr<ID3D11Device> gpu_device = nullptr,
                     const std::function<void(IMFAttributes*)>& prepare = {}) {
        allocator->pitch_2d = pitch_2d;
        allocator->gpu_device = std::move(gpu_device);
        activate = make_activate(std::move(options));
        if (prepare) prepare(activate.Get());
        source = activate_source(activate.Get());
        ComPtr<IMFSampleAllocatorControl> control;
        source.As(&control);
        EXPECT_EQ(control->SetDefaultAllocator(0, static_cast<IMFVideoSampleAllocatorEx*>(allocator.Get())),
                  S_OK);
        EXPECT_EQ(start(source.Get()), S_OK);
        for (Event e; next_event(source.Get(), e);) {
            if (e.type == MENewStream && e.value.vt == VT_UNKNOWN) {
                e.value.punkVal->QueryInterface(__uuidof(IMFMediaStream2),
                                                reinterpret_cast<void**>(stream.GetAddressOf()));
            }
        }
        EXPECT_TRUE(stream);
        drain_types(stream.Get());  // MEStreamStarted
    }
    ~Running() {
        if (source) source->Shutdown();
    }

    // The samples queued so far, in order.
    std::vector<ComPtr<IMFSample>> samples() {
        // Takes the samples out of the event queue, so a second call returns just the newer ones.
        // The query adds a reference, which keeps a sample alive after its event is cleared;
        // dropping the returned vector lets go of them.
        std::vector<ComPtr<IMFSample>> out;
        for (Event e; next_event(stream.Get(), e);) {
            if (e.type == MEMediaSample && e.value.vt == VT_UNKNOWN) {
                ComPtr<IMFSample> sample;
                e.value.punkVal->QueryInterface(__uuidof(IMFSample),
                                                reinterpret_cast<void**>(sample.GetAddressOf()));
                out.push_back(sample);
            }
        }
        return out;
    }
};

TEST(MediaSourceModule, ClassFactoryAndUnloading) {
    ASSERT_EQ(live_objects(), 0);
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(get_class_object(GUID_NULL, __uuidof(IClassFactory),
                               reinterpret_cast<void**>(factory.GetAddressOf())),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(get_class_object(kMediaSourceClsid, __uuidof(IClassFactory2),
                               reinterpret_cast<void**>(factory.GetAddressOf())),
              E_NOINTERFACE);
    EXPECT_EQ(live_objects(), 0) << "the refused factory is gone";
    EXPECT_EQ(get_class_object(kMediaSourceClsid, __uuidof(IClassFactory), nullptr), E_POINTER);

    ASSERT_EQ(get_class_object(kMediaSourceClsid, __uuidof(IClassFactory),
                               reinterpret_cast<void**>(factory.GetAddressOf())),
              S_OK);
    EXPECT_EQ(can_unload_now(), S_FALSE) << "a factory is alive";
    ComPtr<IUnknown> made;
    ComPtr<IUnknown> outer;
    factory.As(&outer);
    EXPECT_EQ(factory->CreateInstance(outer.Get(), __uuidof(IUnknown),
                                      reinterpret_cast<void**>(made.GetAddressOf())),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(live_objects(), 1) << "nothing made for an aggregation";
    EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(IMFMediaSource),
                                      reinterpret_cast<void**>(made.GetAddressOf())),
              E_NOINTERFACE);
    EXPECT_EQ(live_objects(), 1);
    ComPtr<IMFActivate> activate;
    ASSERT_EQ(factory->CreateInstance(nullptr, __uuidof(IMFActivate),
                                      reinterpret_cast<void**>(activate.GetAddressOf())),
              S_OK);
    ComPtr<IMFAttributes> attributes;
    EXPECT_EQ(activate.As(&attributes), S_OK);
    EXPECT_EQ(activate->ShutdownObject(), S_OK) << "nothing made yet: nothing to shut down";
    EXPECT_EQ(activate->DetachObject(), S_OK);

    // LockServer: false at zero stays zero; the count alone keeps the module loaded.
    factory->LockServer(FALSE);
    EXPECT_EQ(server_lock_count(), 0u);
    factory->LockServer(TRUE);
    factory->LockServer(TRUE);
    factory->LockServer(FALSE);
    EXPECT_EQ(server_lock_count(), 1u);
    attributes.Reset();
    activate.Reset();
    outer.Reset();
    factory.Reset();
    EXPECT_EQ(live_objects(), 0);
    EXPECT_EQ(can_unload_now(), S_FALSE);
    lock_server(false);
    EXPECT_EQ(can_unload_now(), S_OK);
}

// One lock against 8 * 1000 = 8000 unlocks from eight threads. One unlock brings the count to zero
// and the other 7999 must leave it there; a test and a decrement done as separate steps could take
// an unsigned count below zero.
TEST(MediaSourceModule, LockServerNeverWrapsUnderARace) {
    std::vector<std::thread> threads;
    lock_server(true);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) lock_server(false);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(server_lock_count(), 0u);
    EXPECT_EQ(can_unload_now(), S_OK);
}

// Frame Server may keep the activation object and activate it again after it shut the source
// down: every open gets a working source. ShutdownObject shuts the one it handed out down and
// answers S_OK; DetachObject forgets it and leaves it running, for whoever holds it.
TEST(Activation, AsFrameServerReusesIt) {
    const auto activate = make_activate();
    const auto first = activate_source(activate.Get());
    EXPECT_EQ(activate_source(activate.Get()).Get(), first.Get()) << "the running source, again";
    ASSERT_EQ(first->Shutdown(), S_OK);
    const auto second = activate_source(activate.Get());
    ASSERT_TRUE(second);
    EXPECT_NE(second.Get(), first.Get());
    ComPtr<IMFPresentationDescriptor> descriptor;
    EXPECT_EQ(second->CreatePresentationDescriptor(&descriptor), S_OK) << "no MF_E_SHUTDOWN for the next open";

    EXPECT_EQ(activate->ShutdownObject(), S_OK);
    EXPECT_EQ(second->CreatePresentationDescriptor(&descriptor), MF_E_SHUTDOWN) << "ShutdownObject shut it down";
    const auto third = activate_source(activate.Get());
    ASSERT_TRUE(third);
    EXPECT_EQ(activate->DetachObject(), S_OK);
    EXPECT_EQ(third->CreatePresentationDescriptor(&descriptor), S_OK) << "a detached source keeps running";
    const auto fourth = activate_source(activate.Get());
    EXPECT_NE(fourth.Get(), third.Get()) << "after a detach the next open gets its own";
    third->Shutdown();
    fourth->Shutdown();
}

// The activation's release warns only about a source it handed out that is still running.
TEST(Activation, ReleaseWarnsOnlyOfASourceLeftRunning) {
    windows::test::DebugOutputReader reader;
    ASSERT_TRUE(reader.ready());
    const std::string warning =
        "VelmoVirtualCameraSource: IMFActivate released without shutting down the returned media source\n";
    make_activate();  // never activated
    {
        const auto activate = make_activate();
        activate_source(activate.Get())->Shutdown();
    }
    ComPtr<IMFMediaSourceEx> running;
    {
        const auto activate = make_activate();
        running = activate_source(activate.Get());
    }
    // Debug output is written in order, one line at a time: the last warning is seen after any
    // the first two would have written.
    ASSERT_TRUE(reader.wait_for(warning));
    EXPECT_EQ(reader.count(warning), 1u);
    running->Shutdown();
}

TEST(Activation, OneSourceForEveryActivationAndAMissingSensorDll) {
    {
        const auto activate = make_activate();
        activate->SetUINT32(MF_MT_INTERLACE_MODE, 7);  // any caller attribute reaches the source
        ComPtr<IMFMediaSource> first, second, third;
        ASSERT_EQ(activate->ActivateObject(__uuidof(IMFMediaSource),
                                           reinterpret_cast<void**>(first.GetAddressOf())),
                  S_OK);
        ASSERT_EQ(activate->ActivateObject(__uuidof(IMFMediaSource),
                                           reinterpret_cast<void**>(second.GetAddressOf())),
                  S_OK);
        EXPECT_EQ(first.Get(), second.Get());
        first->Shutdown();
        ASSERT_EQ(activate->ActivateObject(__uuidof(IMFMediaSource),
                                           reinterpret_cast<void**>(third.GetAddressOf())),
                  S_OK);
        EXPECT_NE(first.Get(), third.Get()) << "a new one after a shutdown";
        EXPECT_EQ(activate->ActivateObject(__uuidof(IMFMediaSource), nullptr), E_POINTER);
        ComPtr<IUnknown> nothing;
        EXPECT_EQ(activate->ActivateObject(__uuidof(IClassFactory),
                                           reinterpret_cast<void**>(nothing.GetAddressOf())),
                  E_NOINTERFACE);
        third->Shutdown();
    }
    EXPECT_EQ(live_objects(), 0);

    // Two threads at once still share one source.
    {
        const auto activate = make_activate();
        ComPtr<IMFMediaSource> a, b;
        std::thread other([&] {
            activate->ActivateObject(__uuidof(IMFMediaSource), reinterpret_cast<void**>(b.GetAddressOf()));
        });
        activate->ActivateObject(__uuidof(IMFMediaSource), reinterpret_cast<void**>(a.GetAddressOf()));
        other.join();
        EXPECT_EQ(a.Get(), b.Get());
        a->Shutdown();
    }
    EXPECT_EQ(live_objects(), 0);

    const SensorProfileFunctions missing = bind_sensor_profile_functions(L"velmo-no-such-sensor-group.dll");
    EXPECT_EQ(missing.result, static_cast<HRESULT>(0x8007007E));
    EXPECT_EQ(missing.create_profile, nullptr);
    {
        ActivationOptions options = test_options();
        options.sensors = &missing;
        const auto activate = make_activate(options);
        ComPtr<IMFMediaSource> source;
        EXPECT_EQ(activate->ActivateObject(__uuidof(IMFMediaSource),
                                           reinterpret_cast<void**>(source.GetAddressOf())),
                  static_cast<HRESULT>(0x8007007E));
        EXPECT_FALSE(source);
    }
    EXPECT_EQ(live_objects(), 0) << "nothing left alive";
}

TEST(MediaSource, PublishedFormatAndProfile) {
    const auto activate = make_activate();
    // A marker value. It must turn up among the source's attributes further down, while the media
    // type keeps its own interlace mode of 2.
    activate->SetUINT32(MF_MT_INTERLACE_MODE, 7);
    const auto source = activate_source(activate.Get());
    ComPtr<IMFPresentationDescriptor> descriptor;
    ASSERT_EQ(source->CreatePresentationDescriptor(&descriptor), S_OK);
    DWORD count = 0;
    descriptor->GetStreamDescriptorCount(&count);
    ASSERT_EQ(count, 1u);
    // Starts as TRUE, so the check fails if the call does not write it.
    BOOL selected = TRUE;
    ComPtr<IMFStreamDescriptor> stream;
    ASSERT_EQ(descriptor->GetStreamDescriptorByIndex(0, &selected, &stream), S_OK);
    EXPECT_FALSE(selected) << "not selected until Start";
    DWORD id = 9;
    stream->GetStreamIdentifier(&id);
    EXPECT_EQ(id, 0u);
    // Runs the same checks on both views of the stream's attributes: the descriptor itself and
    // what GetStreamAttributes returns. The second pointer is detached and carries a reference of
    // its own, released at the loop's end; the first is borrowed from `stream`.
    for (IMFAttributes* attributes : {static_cast<IMFAttributes*>(stream.Get()), [&] {
                                          ComPtr<IMFAttributes> a;
                                          source->GetStreamAttributes(0, &a);
                                          return a.Detach();
                                      }()}) {
        GUID category{};
        EXPECT_EQ(attributes->GetGUID(platform::MF_DEVICESTREAM_STREAM_CATEGORY, &category), S_OK);
        EXPECT_EQ(category, platform::PINNAME_VIDEO_CAPTURE);
        // The default of 9 differs from the expected values, so a missing attribute cannot pass
        // for a present one.
        EXPECT_EQ(MFGetAttributeUINT32(attributes, platform::MF_DEVICESTREAM_STREAM_ID, 9), 0u);
        EXPECT_EQ(MFGetAttributeUINT32(attributes, platform::MF_DEVICESTREAM_FRAMESERVER_SHARED, 9), 1u);
        EXPECT_EQ(MFGetAttributeUINT32(attributes, platform::MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, 9),
                  1u);
        if (attributes != stream.Get()) attributes->Release();
    }

    ComPtr<IMFMediaTypeHandler> handler;
    ASSERT_EQ(stream->GetMediaTypeHandler(&handler), S_OK);
    DWORD types = 0;
    handler->GetMediaTypeCount(&types);
    EXPECT_EQ(types, 1u);
    ComPtr<IMFMediaType> type;
    ASSERT_EQ(handler->GetCurrentMediaType(&type), S_OK);
    UINT32 items = 0;
    // Pins the number of attributes, so one added or dropped by mistake is noticed even if no
    // check below names it.
    type->GetCount(&items);
    EXPECT_EQ(items, 11u);
    GUID major{}, subtype{};
    type->GetGUID(MF_MT_MAJOR_TYPE, &major);
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(major, MFMediaType_Video);
    EXPECT_EQ(subtype, MFVideoFormat_NV12);
    UINT32 w = 0, h = 0, num = 0, den = 0;
    MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &w, &h);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    MFGetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, &num, &den);
    EXPECT_EQ(num, 30u);
    EXPECT_EQ(den, 1u);
    // 2 is MFVideoInterlace_Progressive.
    EXPECT_EQ(MFGetAttributeUINT32(type.Get(), MF_MT_INTERLACE_MODE, 0), 2u);
    EXPECT_EQ(MFGetAttributeUINT32(type.Get(), MF_MT_DEFAULT_STRIDE, 0), 1920u);
    // NV12 takes 1.5 bytes a pixel: 1920 * 1080 * 3 / 2 = 3110400. The bit rate below follows from
    // it: 3110400 bytes * 8 bits * 30 frames = 746496000.
    EXPECT_EQ(MFGetAttributeUINT32(type.Get(), MF_MT_SAMPLE_SIZE, 0), 3110400u);
    EXPECT_EQ(MFGetAttributeUINT32(type.Get(), MF_MT_AVG_BITRATE, 0), 746496000u);

    ComPtr<IMFAttributes> attributes;
    ASSERT_EQ(source->GetSourceAttributes(&attributes), S_OK);
    EXPECT_EQ(MFGetAttributeUINT32(attributes.Get(), MF_MT_INTERLACE_MODE, 0), 7u)
        << "the activation's items";
    ComPtr<IMFSensorProfileCollection> profiles;
    ASSERT_EQ(attributes->GetUnknown(platform::MF_DEVICEMFT_SENSORPROFILE_COLLECTION,
                                     __uuidof(IMFSensorProfileCollection),
                                     reinterpret_cast<void**>(profiles.GetAddressOf())),
              S_OK);
    ASSERT_EQ(profiles->GetProfileCount(), 1u);
    ComPtr<IMFSensorProfile> profile;
    profiles->GetProfile(0, &profile);
    SENSORPROFILEID profile_id{};
    profile->GetProfileId(&profile_id);
    EXPECT_EQ(profile_id.Type, platform::KSCAMERAPROFILE_Legacy);
    EXPECT_EQ(profile_id.Index, 0u);
    // The cast holds because test_options() supplies the fake sensor functions, whose profiles are
    // of this class.
    auto* fake = static_cast<FakeSensorProfile*>(profile.Get());
    EXPECT_FALSE(fake->had_constraints());
    ASSERT_EQ(fake->filters.size(), 1u);
    // The first member is the stream the filter applies to, the second the one format allowed
    // there, matching the size, rate and subtype checked above.
    EXPECT_EQ(fake->filters[0].first, 0u);
    EXPECT_EQ(fake->filters[0].second, L"((RES==1920,1080;FRT==30,1;SUT==NV12))");
    source->Shutdown();
}

// Walks one source through started, stopped and shut down, and checks in each state which calls
// are accepted, which error the others give and which events are queued. The order matters: what
// is refused for being shut down has to be tried last, as nothing leads back from there.
TEST(MediaSource, CallsByStateAndEvents) {
    Running run;
    auto* source = run.source.Get();
    // Started: a second Start updates the stream instead of adding one.
    EXPECT_EQ(start(source), S_OK);
    std::vector<MediaEventType> events;
    MediaEventType started_value_type = MEUnknown;
    // Records the types in the order they were queued, as the update of the stream has to come
    // before the source's own event.
    for (Event e; next_event(source, e);) {
        events.push_back(e.type);
        if (e.type == MESourceStarted && e.value.vt == VT_I8) started_value_type = MESourceStarted;
    }
    EXPECT_EQ(events, (std::vector<MediaEventType>{MEUpdatedStream, MESourceStarted}));
    EXPECT_EQ(started_value_type, MESourceStarted) << "MESourceStarted carries VT_I8";
    EXPECT_EQ(drain_types(run.stream.Get()), std::vector<MediaEventType>{MEStreamStarted});

    DWORD characteristics = 0;
    EXPECT_EQ(source->GetCharacteristics(&characteristics), S_OK);
    EXPECT_EQ(characteristics, static_cast<DWORD>(MFMEDIASOURCE_IS_LIVE));
    EXPECT_EQ(source->Pause(), MF_E_INVALID_STATE_TRANSITION);
    ComPtr<IMFAttributes> attributes;
    EXPECT_EQ(source->GetStreamAttributes(1, &attributes), MF_E_INVALIDSTREAMNUMBER);
    PROPVARIANT position{};
    const GUID other_format = MFMediaType_Video;
    ComPtr<IMFPresentationDescriptor> pd;
    source->CreatePresentationDescriptor(&pd);
    // The descriptor is valid here, so the refusal is due to the time format alone; in the next
    // call it is due to the missing position.
    EXPECT_EQ(source->Start(pd.Get(), &other_format, &position), MF_E_UNSUPPORTED_TIME_FORMAT);
    EXPECT_EQ(source->Start(pd.Get(), &GUID_NULL, nullptr), E_INVALIDARG);

    ComPtr<IMFGetService> service;
    run.source.As(&service);
    ComPtr<IUnknown> nothing;
    EXPECT_EQ(
        service->GetService(GUID_NULL, __uuidof(IUnknown), reinterpret_cast<void**>(nothing.GetAddressOf())),
        MF_E_UNSUPPORTED_SERVICE);
    ComPtr<IKsControl> ks;
    ASSERT_EQ(run.source.As(&ks), S_OK);
    // 99 is a value no call should leave: a refused property, method or event still has to set the
    // returned size to 0.
    ULONG returned = 99;
    KSPROPERTY property{};
    // 0x80070492 is the HRESULT form of ERROR_SET_NOT_FOUND, the answer for a property set that is
    // not supported.
    EXPECT_EQ(ks->KsProperty(&property, sizeof property, nullptr, 0, &returned),
              static_cast<HRESULT>(0x80070492));
    EXPECT_EQ(returned, 0u);
    returned = 99;
    EXPECT_EQ(ks->KsMethod(&property, sizeof property, nullptr, 0, &returned),
              static_cast<HRESULT>(0x80070492));
    EXPECT_EQ(ks->KsEvent(nullptr, 0, nullptr, 0, &returned), static_cast<HRESULT>(0x80070492));
    EXPECT_EQ(returned, 0u);

    ComPtr<IMFSampleAllocatorControl> control;
    run.source.As(&control);
    // The same allocator that was accepted before the start is refused now, so it is the state
    // that decides and not the object.
    EXPECT_EQ(control->SetDefaultAllocator(0, static_cast<IMFVideoSampleAllocatorEx*>(run.allocator.Get())),
              MF_E_INVALIDREQUEST)
        << "not while the stream runs";
    EXPECT_EQ(control->SetDefaultAllocator(1, static_cast<IMFVideoSampleAllocatorEx*>(run.allocator.Get())),
              MF_E_INVALIDSTREAMNUMBER);
    EXPECT_EQ(control->SetDefaultAllocator(0, nullptr), E_POINTER);
    DWORD input = 9;
    // Starts with a different usage from the one expected, so an answer that writes nothing is
    // noticed.
    MFSampleAllocatorUsage usage = MFSampleAllocatorUsage_DoesNotAllocate;
    EXPECT_EQ(control->GetAllocatorUsage(0, &input, &usage), S_OK);
    EXPECT_EQ(input, 0u);
    EXPECT_EQ(usage, MFSampleAllocatorUsage_UsesProvidedAllocator);
    EXPECT_EQ(control->GetAllocatorUsage(1, &input, &usage), MF_E_INVALIDSTREAMNUMBER);

    // Stop twice: the second queues nothing.
    EXPECT_EQ(source->Stop(), S_OK);
    // Start and Stop each report on two queues, one event from the source and one from the stream,
    // so both are drained.
    EXPECT_EQ(drain_types(source), std::vector<MediaEventType>{MESourceStopped});
    EXPECT_EQ(drain_types(run.stream.Get()), std::vector<MediaEventType>{MEStreamStopped});
    EXPECT_EQ(source->Stop(), S_OK);
    EXPECT_TRUE(drain_types(source).empty());
    // A descriptor whose stream is deselected starts nothing.
    EXPECT_EQ(start(source, /*select=*/false), E_INVALIDARG);
    EXPECT_TRUE(drain_types(source).empty());

    // After Shutdown everything but Shutdown itself says so.
    EXPECT_EQ(source->Shutdown(), S_OK);
    // Shutdown may be repeated and still succeeds, which Running's destructor relies on at the end
    // of this test.
    EXPECT_EQ(source->Shutdown(), S_OK);
    EXPECT_EQ(source->GetCharacteristics(&characteristics), MF_E_SHUTDOWN);
    EXPECT_EQ(source->CreatePresentationDescriptor(&pd), MF_E_SHUTDOWN);
    EXPECT_EQ(start(source), MF_E_SHUTDOWN);
    EXPECT_EQ(source->Stop(), MF_E_SHUTDOWN);
    // The fixed answers hold only before Shutdown.
    EXPECT_EQ(source->Pause(), MF_E_SHUTDOWN);
    EXPECT_EQ(source->SetD3DManager(nullptr), MF_E_SHUTDOWN);
    ComPtr<IUnknown> got;
    // Before Shutdown this call answered MF_E_UNSUPPORTED_SERVICE with the same arguments: the
    // check for shutdown comes before the look at the arguments. The same goes for Pause and the
    // three Ks calls.
    EXPECT_EQ(service->GetService(GUID_NULL, __uuidof(IUnknown), reinterpret_cast<void**>(got.GetAddressOf())),
              MF_E_SHUTDOWN);
    EXPECT_EQ(ks->KsProperty(&property, sizeof property, nullptr, 0, &returned), MF_E_SHUTDOWN);
    EXPECT_EQ(ks->KsMethod(&property, sizeof property, nullptr, 0, &returned), MF_E_SHUTDOWN);
    EXPECT_EQ(ks->KsEvent(nullptr, 0, nullptr, 0, &returned), MF_E_SHUTDOWN);
    EXPECT_EQ(source->GetSourceAttributes(&attributes), MF_E_SHUTDOWN);
    EXPECT_EQ(source->GetStreamAttributes(0, &attributes), MF_E_SHUTDOWN);
    ComPtr<IMFMediaEvent> event;
    EXPECT_EQ(source->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), MF_E_SHUTDOWN);
    EXPECT_EQ(control->GetAllocatorUsage(0, &input, &usage), MF_E_SHUTDOWN);
    // The stream was handed out separately and is still held here, but shutting down its source
    // ends it as well.
    EXPECT_EQ(run.stream->RequestSample(nullptr), MF_E_SHUTDOWN);
    MF_STREAM_STATE state{};
    EXPECT_EQ(run.stream->GetStreamState(&state), MF_E_SHUTDOWN);
}

// A thread sits in a blocking GetEvent while this one starts the source and shuts it down. If
// GetEvent waited with the source's lock held, Start would never get that lock and the test would
// hang.
TEST(MediaSource, ABlockedGetEventHoldsUpNeitherStartNorShutdown) {
    const auto activate = make_activate();
    const auto source = activate_source(activate.Get());
    auto allocator = make_fake<FakeSampleAllocator>();
    ComPtr<IMFSampleAllocatorControl> control;
    source.As(&control);
    control->SetDefaultAllocator(0, static_cast<IMFVideoSampleAllocatorEx*>(allocator.Get()));
    // Drain nothing first: the waiter must block on an empty queue.
    ComPtr<IMFMediaSourceEx> waiter_source = source;
    // Atomic because this thread polls it while the waiter runs. `waited` is plain and is
    // therefore read only after the join.
    std::atomic<bool> returned{false};
    HRESULT waited = S_OK;
    std::thread waiter([&] {
        // Wait until the queue is empty again, then block.
        for (;;) {
            // Each event from Start is taken and dropped, after which the call blocks again. The
            // loop ends with the first failure, expected to be the shutdown.
            ComPtr<IMFMediaEvent> e;
            waited = waiter_source->GetEvent(0, &e);
            if (FAILED(waited)) break;
        }
        returned = true;
    });
    EXPECT_EQ(start(source.Get()), S_OK);
    EXPECT_EQ(source->Shutdown(), S_OK);
    EXPECT_TRUE(windows::test::eventually([&] { return returned.load(); })) << "Shutdown frees the waiter";
    waiter.join();
    EXPECT_EQ(waited, MF_E_SHUTDOWN);
}

// Moves the stream alone, by SetStreamState, without the source's Start and Stop. Pausing is
// accepted only from running, and samples may be requested only while running.
TEST(MediaStream, StreamStatesAndRequestsOutsideRunning) {
    Running run;
    auto* stream = run.stream.Get();
    MF_STREAM_STATE state{};
    ASSERT_EQ(stream->GetStreamState(&state), S_OK);
    EXPECT_EQ(state, MF_STREAM_STATE_RUNNING);
    EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_PAUSED), S_OK);
    stream->GetStreamState(&state);
    EXPECT_EQ(state, MF_STREAM_STATE_PAUSED);
    EXPECT_EQ(stream->RequestSample(nullptr), MF_E_INVALIDREQUEST);
    EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_PAUSED), MF_E_INVALID_STATE_TRANSITION)
        << "only from running";
    EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
    // One initialisation comes from the start in Running, the second from the return to running
    // just above.
    EXPECT_EQ(run.allocator->initializations.load(), 2) << "the allocator is initialised again after a pause";
    EXPECT_EQ(stream->SetStreamState(MF_STREAM_STATE_STOPPED), S_OK);
    stream->GetStreamState(&state);
    EXPECT_EQ(state, MF_STREAM_STATE_STOPPED);
    EXPECT_EQ(stream->RequestSample(nullptr), MF_E_INVALIDREQUEST);
    // 7 is no member of the enumeration; it is refused like a transition that is not allowed.
    EXPECT_EQ(stream->SetStreamState(static_cast<MF_STREAM_STATE>(7)), MF_E_INVALID_STATE_TRANSITION);
    EXPECT_TRUE(drain_types(stream).empty()) << "SetStreamState sends no events";
    ComPtr<IMFMediaSource> owner;
    EXPECT_EQ(stream->GetMediaSource(&owner), S_OK);
    // One object may have different addresses for its different interfaces, so the source is first
    // queried for the interface that `owner` has.
    ComPtr<IMFMediaSource> source_as_source;
    run.source.As(&source_as_source);
    EXPECT_EQ(owner.Get(), source_as_source.Get());
}

// Without a receiver: video-range black, stamps at least one period apart, exactly one period
// for a client faster than 30 per second, and the token on the sample.
TEST(MediaStream, PlaceholderSamplesAndTheirTimes) {
    Running run;
    auto token = make_fake<FakeSensorProfileCollection>();  // any object serves as a token
    // Only the third request carries a token. It is looked up on the third sample below.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(run.stream->RequestSample(i == 2 ? token.Get() : nullptr), S_OK);
    const auto samples = run.samples();
    // All five are there at once: with samples available a request is served before the call
    // returns.
    ASSERT_EQ(samples.size(), 5u);
    LONGLONG previous = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        LONGLONG time = 0, duration = 0;
        samples[i]->GetSampleTime(&time);
        samples[i]->GetSampleDuration(&duration);
        EXPECT_EQ(duration, 333333);
        if (i > 0) {
            // Starting at a stamp T, the five samples carry T, T + 333333, T + 666666 and so on up
            // to T + 1333332, in units of 100 ns, however quickly the requests followed each
            // other.
            EXPECT_EQ(time - previous, 333333) << "a fast client gets exactly one period";
        }
        previous = time;
    }
    ComPtr<IUnknown> carried;
    EXPECT_EQ(samples[2]->GetUnknown(MFSampleExtension_Token, __uuidof(IUnknown),
                                     reinterpret_cast<void**>(carried.GetAddressOf())),
              S_OK);
    ComPtr<IMFMediaBuffer> buffer;
    samples[0]->GetBufferByIndex(0, &buffer);
    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_EQ(buffer->Lock(&data, nullptr, &length), S_OK);
    ASSERT_EQ(length, 3110400u);
    // The first 1920 * 1080 = 2073600 bytes are luma at 16; the remaining 1036800, half as many,
    // are interleaved chroma at the neutral 128.
    EXPECT_TRUE(std::all_of(data, data + 2073600, [](BYTE b) { return b == 16; }));
    EXPECT_TRUE(std::all_of(data + 2073600, data + 3110400, [](BYTE b) { return b == 128; }));
    buffer->Unlock();

    // A slow client: the stamp is the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
    const auto later = run.samples();
    ASSERT_EQ(later.size(), 1u);
    LONGLONG time = 0;
    later[0]->GetSampleTime(&time);
    // Checks the lower bound only: a later request may get a larger gap than one period, but not a
    // smaller one.
    EXPECT_GE(time - previous, 333333);
}

TEST(MediaStream, TwoDimensionalBuffersAtTheirPitchAndBottomUpRefused) {
    {
        // Rows are 2048 bytes apart for 1920 pixels, which leaves 128 bytes of padding in each. A
        // copy that took the frame as one block would write into them and misplace the second row.
        Running run(2048);
        ASSERT_EQ(run.stream->RequestSample(nullptr), S_OK);
        auto* buffer =
            static_cast<FakeBuffer2D*>(static_cast<IMFMediaBuffer*>(run.allocator->buffers.at(0).Get()));
        EXPECT_EQ(buffer->memory()[0], 16);
        EXPECT_EQ(buffer->memory()[1919], 16);
        EXPECT_EQ(buffer->memory()[1920], 0) << "the padding is not written";
        // Chroma starts after 1080 full rows, padding included, at byte 2211840.
        EXPECT_EQ(buffer->memory()[1080 * 2048], 128);
        EXPECT_EQ(buffer->unlocks, 1);
    }
    // A negative pitch means that the rows run upwards in memory. The stream refuses such a
    // buffer, and the lock it took to learn the pitch must still be given back.
    Running bottom_up(-1920);
    EXPECT_EQ(bottom_up.stream->RequestSample(nullptr), MF_E_BUFFERTOOSMALL);
    auto* buffer =
        static_cast<FakeBuffer2D*>(static_cast<IMFMediaBuffer*>(bottom_up.allocator->buffers.at(0).Get()));
    EXPECT_EQ(buffer->unlocks, 1) << "unlocked after the refusal";
}

// A retry item of an older generation that fires after its cancel (Wine runs cancelled items)
// changes nothing, even while a newer one is scheduled.
TEST(MediaStream, ARetryItemFiredAfterItsCancelIsIgnored) {
    windows::test::DebugOutputReader reader;
    ASSERT_TRUE(reader.ready());
    Running run;
    run.allocator->available = 0;
    const auto token = make_fake<FakeSensorProfileCollection>();
    ASSERT_EQ(run.stream->RequestSample(token.Get()), S_OK);  // retry item of generation 0
    ASSERT_EQ(run.stream->SetStreamState(MF_STREAM_STATE_STOPPED), S_OK);  // cancelled
    ASSERT_EQ(run.stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
    ASSERT_EQ(run.stream->RequestSample(token.Get()), S_OK);  // generation 1 is scheduled
    ComPtr<IMFAsyncCallback> callback;
    ASSERT_EQ(run.stream.As(&callback), S_OK);
    const ComPtr<IUnknown> stale = windows::adopt<IUnknown>(create_object<RetryTicket>(0));
    ComPtr<IMFAsyncResult> result;
    ASSERT_EQ(MFCreateAsyncResult(nullptr, callback.Get(), stale.Get(), &result), S_OK);
    EXPECT_EQ(callback->Invoke(result.Get()), S_OK);
    EXPECT_TRUE(reader.wait_for("VelmoVirtualCameraSource: stage=retry_item_after_cancel_ignored result=0x00000000\n"));
    // The request still waits for the chain that counts, and is served by it.
    run.allocator->available = 1;
    std::vector<ComPtr<IMFSample>> samples;
    EXPECT_TRUE(windows::test::eventually([&] {
        for (auto& s : run.samples()) samples.push_back(s);
        return !samples.empty();
    }));
    EXPECT_EQ(samples.size(), 1u);
}

// 64 requests wait while the allocator is empty; the 65th is refused; the rest are served in
// order once samples come back, also across a stop and a start.
TEST(MediaStream, ExhaustedAllocatorQueuesAndRetries) {
    // Created before the source, so that the debug lines of the whole test are captured.
    windows::test::DebugOutputReader reader;
    ASSERT_TRUE(reader.ready());
    Running run;
    // No sample can be had from here on, so the requests are accepted and wait in the stream's
    // queue.
    run.allocator->available = 0;
    std::vector<ComPtr<FakeSensorProfileCollection>> tokens;
    for (int i = 0; i < 65; ++i) tokens.push_back(make_fake<FakeSensorProfileCollection>());
    for (int i = 0; i < 64; ++i) ASSERT_EQ(run.stream->RequestSample(tokens[i].Get()), S_OK) << i;
    EXPECT_EQ(run.stream->RequestSample(tokens[64].Get()), MF_E_NOTACCEPTING);
    // No new request follows: the waiting ones have to be served by the stream's own retry.
    run.allocator->available = 1000;
    std::vector<ComPtr<IMFSample>> samples;
    ASSERT_TRUE(windows::test::eventually([&] {
        // samples() empties the queue on each poll, so the results are gathered across polls.
        for (auto& s : run.samples()) samples.push_back(s);
        return samples.size() >= 64;
    }));
    // Exactly 64: the refused request was not kept and later served after all.
    ASSERT_EQ(samples.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        ComPtr<IUnknown> carried;
        samples[i]->GetUnknown(MFSampleExtension_Token, __uuidof(IUnknown),
                               reinterpret_cast<void**>(carried.GetAddressOf()));
        ComPtr<IUnknown> expected;
        // Queried as IUnknown on both sides, since COM gives an object one fixed address for that
        // interface and the pointers can then be compared.
        tokens[i].As(&expected);
        EXPECT_EQ(carried.Get(), expected.Get()) << "served in order: " << i;
    }
    EXPECT_TRUE(
        reader.wait_for("VelmoVirtualCameraSource: stage=allocator_pressure_recovered result=0x00000000\n"));
    // 0xC00D36B5 is MF_E_NOTACCEPTING, written once for the one refused request.
    EXPECT_EQ(reader.count("stage=pending_sample_queue_full result=0xC00D36B5"), 1u);
    // 0xC00D4A3E is MF_E_SAMPLEALLOCATOR_EMPTY. 64 requests met the empty allocator, yet one line
    // stands for the episode; it was written at the first of them, when nothing was waiting yet.
    EXPECT_EQ(reader.count("allocator_pressure occurrences=1 pending_requests=0 result=0xC00D4A3E\n"), 1u);

    // Exhaust, stop, start, exhaust again: the new requests are still retried.
    run.allocator->available = 0;
    ASSERT_EQ(run.stream->RequestSample(tokens[0].Get()), S_OK);
    ASSERT_EQ(run.stream->SetStreamState(MF_STREAM_STATE_STOPPED), S_OK);
    ASSERT_EQ(run.stream->SetStreamState(MF_STREAM_STATE_RUNNING), S_OK);
    EXPECT_TRUE(run.samples().empty()) << "the queued request was dropped with the stop";
    // Has to wait as well, since the allocator is still empty. That it is served shows the retry
    // being set up anew after the stop, which had dropped the earlier request together with its
    // retry.
    ASSERT_EQ(run.stream->RequestSample(tokens[1].Get()), S_OK);
    run.allocator->available = 10;
    std::vector<ComPtr<IMFSample>> again;
    EXPECT_TRUE(windows::test::eventually([&] {
        for (auto& s : run.samples()) again.push_back(s);
        return !again.empty();
    }));
}

// Against the receiver's real pipe server with section-backed slots: what each delivery reports,
// live frames, repeats while the pipe stays open, and the placeholder after it broke.
class StreamWithReceiver : public testing::Test {
protected:
    void SetUp() override {
        device = windows::test::make_wine_device();
        ASSERT_TRUE(device) << "a D3D11 device needs the display";
        static int counter = 0;
        log_path = std::filesystem::temp_directory_path() /
                   ("velmo-source-pipe-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(++counter) + ".jsonl");
        std::filesystem::remove(log_path);
        log.emplace(log_path);
        pipe_name =
            u"\\\\.\\pipe\\VelmoSourcePipeTest-" +
            windows::u16_from_wide(std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter));
        start_server();
    }
    void TearDown() override {
        run.reset();
        server.reset();
        log.reset();
        std::filesystem::remove(log_path);
    }
    void start_server() {
        auto slots = std::make_unique<windows::test::SectionSlotFactory>();
        server =
            std::make_unique<windows::FramePipeServer>(*log, nullptr, nullptr, std::move(slots), pipe_name);
        std::string error;
        ASSERT_TRUE(server->create_shared_textures(error)) << error;
        ASSERT_TRUE(server->start_pipe_thread(10000, token, error)) << error;
    }
    // The token as the receiver hands it to its camera's attributes.
    std::function<void(IMFAttributes*)> with_token() const {
        return [text = windows::wide_from_u16(pipe::token_text(token))](IMFAttributes* attributes) {
            EXPECT_EQ(attributes->SetString(windows::kFramePipeTokenAttribute, text.c_str()), S_OK);
        };
    }
    ActivationOptions options() {
        ActivationOptions o = test_options();
        o.stream.pipe_name = pipe_name;
        o.stream.reply_wait_ms = 20000;  // a loaded machine is no hostile server
        // Wine's driver cannot upload NV12 pixels: the placeholder write is only counted.
        o.stream.upload_placeholder = [this](ID3D11DeviceContext*, ID3D11Texture2D*, UINT subresource,
                                             const std::uint8_t* nv12) {
            EXPECT_EQ(subresource, 1u);
            EXPECT_EQ(nv12[0], 16);
            ++placeholder_uploads;
        };
        o.stream.opener = [] {
            auto opener = std::make_unique<windows::test::SectionTextureOpener>();
            opener->make_textures = true;
            return std::unique_ptr<TextureOpener>(std::move(opener));
        };
        return o;
    }
    std::vector<windows::test::Record> reports() const {
        std::vector<windows::test::Record> out;
        for (auto& r : windows::test::read_records(log_path))
            if (r.event == "virtual_camera_sample_delivered") out.push_back(r);
        return out;
    }

    ComPtr<ID3D11Device> device;
    std::filesystem::path log_path;
    std::optional<windows::StructuredLog> log;
    std::u16string pipe_name;  // the base of the start's name
    const pipe::PipeToken token = windows::test::test_token();
    std::unique_ptr<windows::FramePipeServer> server;
    std::unique_ptr<Running> run;
    std::atomic<int> placeholder_uploads{0};
};

// The source finds its camera's token in its activation's attributes, where Frame Server puts
// what the receiver set on the camera; without one (a symbolic link alone is no route) it never
// reaches the receiver and shows placeholders.
TEST_F(StreamWithReceiver, TheTokenComesFromTheAttributesAlone) {
    const std::wstring link = L"\\\\?\\swd#velmo-test#{e5323777-f976-4f5b-9b55-b94699c46e44}";
    const std::wstring text = windows::wide_from_u16(pipe::token_text(token));
    {
        SCOPED_TRACE("a link and no attribute");
        run = std::make_unique<Running>(0, options(), device, [&](IMFAttributes* attributes) {
            attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, link.c_str());
        });
        for (int i = 0; i < 3; ++i) ASSERT_EQ(run->stream->RequestSample(nullptr), S_OK);
        std::size_t delivered = 0;
        ASSERT_TRUE(windows::test::eventually([&] {
            delivered += run->samples().size();
            return delivered >= 3;
        })) << "placeholders, at once";
        EXPECT_FALSE(server->client_attached());
        EXPECT_TRUE(windows::test::log_lines(log_path, "virtual_camera_pipe_token_route").empty());
        EXPECT_TRUE(windows::test::log_lines(log_path, "virtual_camera_pipe_hello_refused").empty());
        run.reset();
    }
    run = std::make_unique<Running>(0, options(), device, [&](IMFAttributes* attributes) {
        attributes->SetString(windows::kFramePipeTokenAttribute, text.c_str());
    });
    ASSERT_EQ(run->stream->RequestSample(nullptr), S_OK);
    ASSERT_TRUE(windows::test::eventually([&] { return server->client_attached(); }));
    const auto routes = windows::test::log_lines(log_path, "virtual_camera_pipe_token_route");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_NE(routes.back().find(R"("route":"camera_attributes")"), std::string::npos) << routes.back();
}

// Shutdown lets go of what the stream made on the sample's device (its copy of the last
// frame) even while someone still holds the stream, as a late work item or a slow client does.
TEST_F(StreamWithReceiver, ShutdownReleasesTheStreamsTexturesWhileItIsStillHeld) {
    run = std::make_unique<Running>(0, options(), device, with_token());
    ASSERT_EQ(run->stream->RequestSample(nullptr), S_OK);
    ASSERT_EQ(run->samples().size(), 1u);
    const auto references = [&] {
        device->AddRef();
        return device->Release();
    };
    const ComPtr<IMFMediaStream2> held = run->stream;
    ASSERT_EQ(run->source->Stop(), S_OK);  // the frame client's textures go here already
    const ULONG before = references();
    ASSERT_EQ(run->source->Shutdown(), S_OK);
    EXPECT_LT(references(), before) << "the stream still holds the device after Shutdown";
}

TEST_F(StreamWithReceiver, GpuSamplesReportLiveRepeatsAndPlaceholders) {
    run = std::make_unique<Running>(0, options(), device, with_token());
    run->allocator->available = 1000000;
    auto* stream = run->stream.Get();
    // Each sample holds a 1920x1080 texture array: let them go as they come.
    const auto request = [&] {
        const HRESULT hr = stream->RequestSample(nullptr);
        run->samples();
        return hr;
    };
    // Connected, nothing announced: the placeholder on the GPU path.
    ASSERT_EQ(stream->RequestSample(nullptr), S_OK);
    ASSERT_TRUE(windows::test::eventually([&] { return server->delivered_total() == 1; }));
    EXPECT_EQ(server->placeholder_total(), 1u);
    EXPECT_EQ(placeholder_uploads.load(), 1);
    auto first = reports();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field("sequence"), "1");
    EXPECT_EQ(first[0].field("frame"), "placeholder");
    EXPECT_EQ(first[0].field("buffer_path"), "IMFDXGIBuffer_GPU_copy");
    EXPECT_EQ(first[0].field("hresult"), "0x00000000");
    LONGLONG time = 0;
    auto samples = run->samples();
    ASSERT_EQ(samples.size(), 1u);
    samples[0]->GetSampleTime(&time);
    EXPECT_EQ(first[0].field("sample_time_100ns"), std::to_string(time));

    // A published frame is live; without a newer one the last is repeated, still live.
    server->publish_frame([](const windows::SlotTextures&, std::uint32_t, std::string&) { return true; });
    ASSERT_TRUE(windows::test::eventually([&] {
        if (request() != S_OK) return false;
        return server->delivered_total() - server->placeholder_total() >= 1;
    }));
    const std::uint64_t placeholders = server->placeholder_total();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(request(), S_OK);
    ASSERT_TRUE(windows::test::eventually([&] { return server->delivered_total() >= placeholders + 4; }));
    EXPECT_EQ(server->placeholder_total(), placeholders) << "repeats of the last frame are live";

    // The receiver goes away: the pipe breaks, and from then on every sample is the placeholder
    // (the last frame is not used while disconnected), as the every-thirtieth sample line shows.
    windows::test::DebugOutputReader reader;
    ASSERT_TRUE(reader.ready());
    server.reset();
    for (int i = 0; i < 60; ++i) ASSERT_EQ(request(), S_OK);
    ASSERT_TRUE(reader.wait_for("VelmoVirtualCameraSource: sample sequence=", 2)) << [&] {
        std::string all;
        for (auto& l : reader.lines()) all += l;
        return all;
    }();
    std::size_t checked = 0;
    for (const auto& line : reader.lines()) {
        if (line.find("VelmoVirtualCameraSource: sample sequence=") == std::string::npos) continue;
        EXPECT_NE(line.find("result=0x00000000 frame=placeholder buffer=IMFDXGIBuffer\n"), std::string::npos)
            << line;
        ++checked;
    }
    EXPECT_GE(checked, 2u);

    // The receiver comes back with nothing published: the client reconnects (at most once a
    // second) and, having forgotten the last frame, reports placeholders.
    start_server();
    ASSERT_TRUE(windows::test::eventually([&] {
        if (request() != S_OK) return false;
        return server->delivered_total() >= 1;
    }));
    EXPECT_EQ(server->placeholder_total(), server->delivered_total());
}

// A client that takes system-memory samples gets the published picture through the stream's
// own device (made at Start), not the placeholder.
TEST_F(StreamWithReceiver, SystemMemorySamplesCarryThePublishedFrame) {
    run = std::make_unique<Running>(0, options(), nullptr, with_token());  // no device: memory samples
    run->allocator->available = 1000000;
    server->publish_frame([](const windows::SlotTextures&, std::uint32_t, std::string&) { return true; });
    ASSERT_TRUE(windows::test::eventually([&] {
        if (run->stream->RequestSample(nullptr) != S_OK) return false;
        run->samples();
        return server->delivered_total() > server->placeholder_total();
    })) << "every system-memory sample was the placeholder";
    const auto first = reports();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].field("buffer_path"), "system_memory_NV12_fallback");
}

// A call that has not returned within the bound ends the whole program, naming the call,
// instead of holding the run until CTest's time-out. One slot per thread.
class CallWatchdog {
public:
    // Starts the watching thread at once. It reads the slots and the stop flag, so thread_ has to
    // stay the last member: members are initialised in order of declaration.
    explicit CallWatchdog(std::chrono::seconds bound) : bound_(bound), thread_([this] { run(); }) {}
    ~CallWatchdog() {
        // The thread looks at this flag about every 100 ms, so the join takes at most about that
        // long.
        stop_ = true;
        thread_.join();
    }
    template <typename Call>
    auto watch(std::size_t slot, const char* name, Call&& call) {
        // The time goes in before the name. The other way round, the watching thread could see the
        // new call with the start time of the previous one and take it for overdue.
        slots_[slot].since = GetTickCount64();
        slots_[slot].call = name;
        // The result is stored so that the slot can be cleared after the call, which means the
        // call has to return a value. A slot must not be shared by two threads, or one would clear
        // the other's name.
        auto result = call();
        slots_[slot].call = nullptr;
        return result;
    }

private:
    struct Slot {
        std::atomic<const char*> call{nullptr};
        std::atomic<ULONGLONG> since{0};
    };
    void run() {
        while (!stop_) {
            for (const Slot& slot : slots_) {
                // Read once into a local, because the watched thread may clear the slot between
                // the test and the message.
                const char* call = slot.call;
                if (call != nullptr && GetTickCount64() - slot.since > static_cast<ULONGLONG>(bound_.count()) * 1000) {
                    std::fprintf(stderr, "watchdog: %s has not returned within %lld s\n", call,
                                 static_cast<long long>(bound_.count()));
                    std::fflush(stderr);
                    // Ends the process at once. An ordinary exit or a failed assertion would first
                    // have to join the very thread that is stuck.
                    TerminateProcess(GetCurrentProcess(), 3);
                }
            }
            Sleep(100);
        }
    }
    const std::chrono::seconds bound_;
    // The stress test uses 0 to 3 for the requesting threads, 4 for events, 5 for the state
    // changes and 6 for Shutdown.
    std::array<Slot, 8> slots_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A request token that says which thread asked and in which order.
class Token : public IUnknown, public windows::test::FakeRefCount {
public:
    // Starts at one reference like the other fakes, which make_fake hands to its smart pointer.
    // The numbers are constant, so the reader of events can look at them without a lock.
    Token(int thread, std::uint64_t order) : thread_(thread), order_(order) {}
    VELMO_FAKE_UNKNOWN(IUnknown, __uuidof(IUnknown))
    const int thread_;
    const std::uint64_t order_;
};

// Frame Server's way, in a few seconds: four threads request as fast as they may (two with
// tokens, two without), one reads the stream's events, one stops, starts and pauses at random,
// and the allocator runs dry and refills; each cycle ends in Shutdown with requests and an
// event read outstanding. The allocator recycles its samples, attributes and all.
TEST(MediaSourceStress, AsFrameServerDrivesIt) {
    windows::test::DebugOutputReader reader;
    ASSERT_TRUE(reader.ready());
    CallWatchdog watchdog(std::chrono::seconds(20));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(16);
    std::atomic<std::uint64_t> refused{0};
    std::uint64_t delivered = 0, stale_tokens = 0, out_of_order = 0, empty_buffers = 0, tokenless = 0;
    std::atomic<int> unexpected{0};
    std::atomic<HRESULT> first_unexpected{S_OK};
    int cycles = 0;
    // Every other cycle hands out GPU samples (the DXGI-buffer path), the rest Media
    // Foundation's own 2D buffers: both must carry a whole frame's length.
    const ComPtr<ID3D11Device> gpu = windows::test::make_wine_device();
    ASSERT_TRUE(gpu) << "a D3D11 device needs the display";
    ActivationOptions gpu_options = test_options();
    // Wine's driver cannot upload NV12 pixels: the placeholder write is left out.
    gpu_options.stream.upload_placeholder = [](ID3D11DeviceContext*, ID3D11Texture2D*, UINT, const std::uint8_t*) {};
    int gpu_cycles = 0;
    while (cycles < 4 || std::chrono::steady_clock::now() < until) {
        ++cycles;
        const bool on_gpu = cycles % 2 == 0;
        gpu_cycles += on_gpu;
        Running run(0, on_gpu ? gpu_options : test_options(), on_gpu ? gpu : nullptr);
        run.allocator->recycle = 12;
        run.allocator->mf_2d = !on_gpu;
        run.allocator->available = 300;
        std::atomic<bool> done{false};
        const auto expect_result = [&](HRESULT hr) {
            if (hr == S_OK || hr == MF_E_INVALIDREQUEST || hr == MF_E_NOTACCEPTING || hr == MF_E_SHUTDOWN) return;
            if (unexpected++ == 0) first_unexpected = hr;
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint64_t order = 1; !done; ++order) {
                    ComPtr<Token> token;
                    if (t < 2) token = make_fake<Token>(t, order);
                    const HRESULT hr = watchdog.watch(t, "IMFMediaStream::RequestSample",
                                                      [&] { return run.stream->RequestSample(token.Get()); });
                    if (hr == MF_E_NOTACCEPTING) ++refused;
                    expect_result(hr);
                    if (hr == MF_E_SHUTDOWN) break;
                }
            });
        }
        std::vector<std::uint64_t> last_order(2, 0);
        std::set<std::pair<int, std::uint64_t>> seen;
        std::thread events([&] {
            for (;;) {
                ComPtr<IMFMediaEvent> event;
                const HRESULT hr = watchdog.watch(4, "IMFMediaStream::GetEvent",
                                                  [&] { return run.stream->GetEvent(0, &event); });
                if (FAILED(hr)) break;
                MediaEventType type = MEUnknown;
                event->GetType(&type);
                if (type != MEMediaSample) continue;
                PROPVARIANT value{};
                event->GetValue(&value);
                ComPtr<IMFSample> sample;
                if (value.vt == VT_UNKNOWN && value.punkVal != nullptr) value.punkVal->QueryInterface(IID_PPV_ARGS(&sample));
                PropVariantClear(&value);
                if (!sample) continue;
                ++delivered;
                ComPtr<IMFMediaBuffer> buffer;
                DWORD length = 0;
                if (SUCCEEDED(sample->GetBufferByIndex(0, &buffer))) buffer->GetCurrentLength(&length);
                if (length != 3110400) ++empty_buffers;
                ComPtr<IUnknown> carried;
                if (FAILED(sample->GetUnknown(MFSampleExtension_Token, IID_PPV_ARGS(&carried)))) {
                    ++tokenless;
                    continue;
                }
                const auto* token = static_cast<Token*>(carried.Get());
                if (!seen.insert({token->thread_, token->order_}).second) {
                    ++stale_tokens;  // a token delivered again: left on a recycled sample
                } else if (token->order_ <= last_order[token->thread_]) {
                    ++out_of_order;
                }
                last_order[token->thread_] = std::max(last_order[token->thread_], token->order_);
            }
        });
        std::thread chaos([&] {
            std::uint32_t seed = 12345u + static_cast<std::uint32_t>(cycles);
            const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
            while (!done) {
                switch (next() % 5) {
                    case 0:
                        expect_result(watchdog.watch(5, "IMFMediaSource::Stop", [&] { return run.source->Stop(); }));
                        break;
                    case 1:
                        expect_result(watchdog.watch(5, "IMFMediaSource::Start", [&] { return start(run.source.Get()); }));
                        break;
                    case 2:
                        watchdog.watch(5, "IMFMediaStream2::SetStreamState(paused)",
                                       [&] { return run.stream->SetStreamState(MF_STREAM_STATE_PAUSED); });
                        break;
                    case 3:
                        watchdog.watch(5, "IMFMediaStream2::SetStreamState(running)",
                                       [&] { return run.stream->SetStreamState(MF_STREAM_STATE_RUNNING); });
                        break;
                    default:
                        run.allocator->available += 40;  // samples come back
                        break;
                }
                Sleep(5 + next() % 60);
            }
        });
        // The cycle's length is the load itself, not a wait for a state.
        Sleep(2500);
        EXPECT_EQ(watchdog.watch(6, "IMFMediaSource::Shutdown", [&] { return run.source->Shutdown(); }), S_OK);
        done = true;
        for (auto& t : threads) t.join();
        chaos.join();
        events.join();
        const ComPtr<IMFMediaSourceEx> gone = std::move(run.source);
    }
    EXPECT_EQ(unexpected.load(), 0) << std::hex << first_unexpected.load();
    EXPECT_GE(gpu_cycles, 2);
    EXPECT_GT(delivered, 100u) << "the run delivered samples at all";
    EXPECT_GT(tokenless, 0u) << "null-token requests were answered";
    EXPECT_EQ(stale_tokens, 0u) << "a null-token request got a recycled sample's old token";
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(empty_buffers, 0u) << "every filled buffer says how much it holds";
    // A refused request is written like allocator pressure: once an episode and every 200th.
    const std::size_t written = reader.count("stage=pending_sample_queue_full");
    if (refused > 1000) {
        EXPECT_LT(written * 10, refused.load()) << written << " lines for " << refused << " refusals";
    }
    std::printf("stress: %d cycles, %llu samples, %llu refusals, %zu queue-full lines\n", cycles,
                static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(refused.load()),
                written);
}

}  // namespace
}  // namespace velmo::source
