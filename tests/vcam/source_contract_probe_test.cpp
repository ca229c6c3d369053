// The contract probe under Wine against class objects registered in this process (they win
// over the registry): our own media source with fake sensor profiles, and a wrapper of it that
// can refuse IKsControl, offer another media type or a second stream, or fail activation.
#include "diagnostics/com_owners.h"
#include "vcam/source_contract_probe.h"

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "source/activate.h"
#include "source/module.h"
#include "tests/fakes/fake_com.h"
#include "tests/fakes/fake_media_source.h"
#include "tests/fakes/log_lines.h"

namespace velmo::windows {
namespace {

using Microsoft::WRL::ComPtr;
using test::make_fake;

// A default Script changes nothing, so the probe sees the real source's own answers. It is copied
// by value from factory to activation to source, so none of them refers back to the test's object.
struct Script {
    bool activation_fails = false;
    bool refuse_ks = false;
    UINT32 width = 1920, height = 1080;  // of the offered type, when not 1920x1080 a descriptor of our own
    bool two_streams = false;
};

// Our media source, answered through a wrapper that follows the script.
class ScriptedSource : public IMFMediaSource, public test::FakeRefCount {
public:
    // The wrapper keeps the wider IMFMediaSourceEx interface, which also covers each
    // IMFMediaSource method it forwards.
    ScriptedSource(ComPtr<IMFMediaSourceEx> real, const Script& script)
        : real_(std::move(real)), script_(script) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // Only these three interfaces lead back to the wrapper, and they must, or the caller would
        // bypass the scripted descriptor and the shutdown count. Anything else, IMFMediaSourceEx
        // included, is answered by the real source, so calls made on those pointers are not seen
        // here.
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaSource) ||
            riid == __uuidof(IMFMediaEventGenerator)) {
            *object = static_cast<IMFMediaSource*>(this);
            AddRef();
            return S_OK;
        }
        // Refused before the real source is asked, with the out pointer already cleared as COM
        // expects of a failed query.
        if (script_.refuse_ks && riid == __uuidof(IKsControl)) return E_NOINTERFACE;
        return real_->QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD f, IMFMediaEvent** e) override { return real_->GetEvent(f, e); }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback* c, IUnknown* s) override {
        return real_->BeginGetEvent(c, s);
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult* r, IMFMediaEvent** e) override {
        return real_->EndGetEvent(r, e);
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType t, REFGUID g, HRESULT h,
                                         const PROPVARIANT* v) override {
        return real_->QueueEvent(t, g, h, v);
    }
    HRESULT STDMETHODCALLTYPE GetCharacteristics(DWORD* c) override { return real_->GetCharacteristics(c); }
    HRESULT STDMETHODCALLTYPE CreatePresentationDescriptor(IMFPresentationDescriptor** descriptor) override {
        // The real descriptor is used only when size and stream count are both unscripted. Two
        // streams at 1920x1080 still need the descriptor built below.
        if (script_.width == 1920 && script_.height == 1080 && !script_.two_streams) {
            return real_->CreatePresentationDescriptor(descriptor);
        }
        ComPtr<IMFMediaType> type;
        MFCreateMediaType(&type);
        type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
        MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, script_.width, script_.height);
        MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, 30, 1);
        MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
        type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        type->SetUINT32(MF_MT_DEFAULT_STRIDE, script_.width);
        // NV12 takes one and a half bytes per pixel, so 1280x720 gives 1280 * 720 * 3 / 2 =
        // 1382400 bytes, against 3110400 for 1920x1080. Together with the stride of 1280 this
        // makes one wrong size break three separate checks.
        type->SetUINT32(MF_MT_SAMPLE_SIZE, script_.width * script_.height * 3 / 2);
        type->SetUINT32(MF_MT_FIXED_SIZE_SAMPLES, 1);
        type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
        IMFMediaType* types[] = {type.Get()};
        ComPtr<IMFStreamDescriptor> first, second;
        // Both streams offer the same single type and differ only in their identifier, 0 or 1, so
        // the stream count is the one thing wrong in the two-stream case.
        MFCreateStreamDescriptor(0, 1, types, &first);
        MFCreateStreamDescriptor(1, 1, types, &second);
        ComPtr<IMFMediaTypeHandler> handler;
        first->GetMediaTypeHandler(&handler);
        // Only the first stream gets a current type. The two-stream case is expected to end on the
        // count, before a contract record is written.
        handler->SetCurrentMediaType(type.Get());
        IMFStreamDescriptor* streams[] = {first.Get(), second.Get()};
        // The second stream always exists but is handed over only when the count is 2; with a
        // count of 1 the array's last entry is ignored.
        return MFCreatePresentationDescriptor(script_.two_streams ? 2 : 1, streams, descriptor);
    }
    HRESULT STDMETHODCALLTYPE Start(IMFPresentationDescriptor* d, const GUID* f,
                                    const PROPVARIANT* p) override {
        return real_->Start(d, f, p);
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return real_->Stop(); }
    HRESULT STDMETHODCALLTYPE Pause() override { return real_->Pause(); }
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        ++shutdowns;
        return real_->Shutdown();
    }
    // Static because the tests never hold the source that the probe creates. It is not reset
    // between cases, so probe() compares it before and after.
    static inline int shutdowns = 0;

private:
    ComPtr<IMFMediaSourceEx> real_;
    Script script_;
};

// The class object registered in this process: activations of our source with fake sensors.
class ScriptedFactory : public IClassFactory, public test::FakeRefCount {
public:
    explicit ScriptedFactory(const Script& script) : script_(script) {}
    VELMO_FAKE_UNKNOWN(IClassFactory, __uuidof(IClassFactory))
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Script script_;
};

class ScriptedActivate : public source::VelmoActivate {
public:
    explicit ScriptedActivate(const Script& script) : VelmoActivate(options()), script_(script) {}
    HRESULT STDMETHODCALLTYPE ActivateObject(REFIID riid, void** object) override {
        // Fails before the base class creates a source, so there is nothing to shut down and the
        // expected shutdown count is 0.
        if (script_.activation_fails) return E_FAIL;
        ComPtr<IMFMediaSourceEx> real;
        const HRESULT hr = VelmoActivate::ActivateObject(__uuidof(IMFMediaSourceEx),
                                                         reinterpret_cast<void**>(real.GetAddressOf()));
        if (FAILED(hr)) return hr;
        // The query gives the caller its own reference; the temporary's reference ends with this
        // statement. If the query fails, the wrapper and its hold on the real source go with it.
        return make_fake<ScriptedSource>(real, script_)->QueryInterface(riid, object);
    }

private:
    // Static because it runs while the base class is being constructed, when script_ does not
    // exist yet.
    static source::ActivationOptions options() {
        source::ActivationOptions o;
        o.sensors = &test::fake_sensor_profile_functions();
        // Nothing in these tests serves a pipe of this name, so the source runs without a frame
        // sender.
        o.stream.pipe_name = u"\\\\.\\pipe\\velmo-probe-test-no-receiver";
        return o;
    }
    Script script_;
};

HRESULT ScriptedFactory::CreateInstance(IUnknown*, REFIID riid, void** object) {
    const ComPtr<ScriptedActivate> activate = adopt(new ScriptedActivate(script_));
    // The activation is initialized before any caller can get an interface to it. The query below
    // then adds the caller's reference, and the local one is dropped on return.
    activate->initialize();
    return activate->QueryInterface(riid, object);
}

class SourceContractProbe : public testing::Test {
protected:
    void SetUp() override {
        // The counter keeps names apart within one process, as SetUp also runs once per table
        // case; the process id keeps parallel runs apart.
        static int counter = 0;
        log_path =
            std::filesystem::temp_directory_path() / ("velmo-probe-" + std::to_string(GetCurrentProcessId()) +
                                                      "-" + std::to_string(++counter) + ".jsonl");
        // A file left by an earlier process with the same id would otherwise add its records to
        // this test's counts.
        std::filesystem::remove(log_path);
        log.emplace(log_path);
    }
    void TearDown() override {
        // Nonzero only if probe() was left before it revoked the class object itself.
        if (cookie != 0) CoRevokeClassObject(cookie);
        // The log closes before its file is removed, because Windows normally refuses to delete a
        // file that is still open.
        log.reset();
        std::filesystem::remove(log_path);
    }
    // Registers a factory for the script, runs the probe and revokes the factory again, so each
    // call stands alone. The local factory pointer outlives the registration.
    bool probe(const Script& script, std::string& error) {
        const auto factory = make_fake<ScriptedFactory>(script);
        EXPECT_EQ(CoRegisterClassObject(source::kMediaSourceClsid, factory.Get(), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        const int shutdowns = ScriptedSource::shutdowns;
        const bool ok = probe_source_contract(*log, error);
        shut_down = ScriptedSource::shutdowns - shutdowns;
        CoRevokeClassObject(cookie);
        // Cleared so that TearDown does not revoke the same registration a second time.
        cookie = 0;
        return ok;
    }
    // Reads the file afresh on each call, while the log is still open for writing, and keeps the
    // records in file order.
    std::vector<test::Record> records(const std::string& event) const {
        std::vector<test::Record> out;
        for (auto& r : test::read_records(log_path))
            if (r.event == event) out.push_back(r);
        return out;
    }

    std::filesystem::path log_path;
    std::optional<StructuredLog> log;
    DWORD cookie = 0;
    int shut_down = 0;
};

TEST_F(SourceContractProbe, OurSourceHoldsTheContract) {
    std::string error;
    ASSERT_TRUE(probe(Script{}, error)) << error;
    // Exactly one: a source left running and a source shut down twice would both fail here.
    EXPECT_EQ(shut_down, 1);
    EXPECT_EQ(records("virtual_camera_interface_probe").size(), 8u);
    const auto contract = records("virtual_camera_media_type_contract");
    ASSERT_EQ(contract.size(), 1u);
    EXPECT_EQ(contract[0].level, "info");
    // The type is checked on a stream that the descriptor leaves unselected; that is reported but
    // does not count against the source.
    EXPECT_EQ(contract[0].field("stream_selected"), "false");
    EXPECT_EQ(contract[0].field("status"), "supported");
    EXPECT_EQ(contract[0].field("subtype"), "NV12");
    EXPECT_EQ(contract[0].field("stride"), "1920");
    EXPECT_EQ(records("virtual_camera_media_type_attribute").size(), 11u);
    EXPECT_EQ(records("virtual_camera_interface_contract_verified").size(), 1u);
    EXPECT_EQ(records("virtual_camera_frame_server_contract").at(0).field("sensor_profile"),
              "KSCAMERAPROFILE_Legacy");
    EXPECT_EQ(source::live_objects(), 0) << "source shut down and activation released";
}

// Each case breaks one thing and compares the whole error text, so an extra or missing failure
// shows up as well as a wrong one.
TEST_F(SourceContractProbe, EveryFailureIsNamed) {
    struct Case {
        const char* name;
        Script script;
        const char* failures;
        // Whether the probe gets as far as the media type: yes for a refused interface or a wrong
        // type, no when activation fails or the stream count is wrong.
        bool contract_record;
    };
    Script no_ks;
    no_ks.refuse_ks = true;
    Script small;
    small.width = 1280;
    small.height = 720;
    Script inactive;
    inactive.activation_fails = true;
    Script two;
    two.two_streams = true;
    const Case cases[] = {
        {"no IKsControl", no_ks, "IKsControl", true},
        {"1280x720", small,
         "MF_MT_FRAME_SIZE must be 1920x1080 (0xC00D3E98), MF_MT_DEFAULT_STRIDE must equal 1920 "
         "(0xC00D3E98), "
         "MF_MT_SAMPLE_SIZE must match one NV12 frame (0xC00D3E98)",
         true},
        {"activation fails", inactive, "IMFMediaSource", false},
        {"two streams", two, "expected exactly one stream (0xC00D3E98)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log for each case, or the record counts below would add up over the table. The
        // test framework's own SetUp and TearDown serve as the outer pair.
        TearDown();
        SetUp();
        std::string error;
        EXPECT_FALSE(probe(c.script, error));
        EXPECT_EQ(
            error,
            "VelmoVirtualCameraSource.dll does not expose the complete Camera Frame Server "
            "interface/media-type contract. Failures: " +
                std::string(c.failures) +
                ". Inspect virtual_camera_interface_probe and virtual_camera_media_type_contract in the "
                "log, then rebuild and re-register the DLL.");
        EXPECT_EQ(records("virtual_camera_media_type_contract").size(), c.contract_record ? 1u : 0u);
        EXPECT_EQ(shut_down, c.script.activation_fails ? 0 : 1);
        if (c.script.activation_fails) {
            // Three records instead of the eight of a full run: the other queries need a source to
            // ask.
            EXPECT_EQ(records("virtual_camera_interface_probe").size(), 3u) << "no source queries";
        }
        // One refused interface must not stop the remaining queries, so exactly one record is an
        // error and the media type is still checked.
        if (c.script.refuse_ks) {
            std::size_t errors = 0;
            for (const auto& r : records("virtual_camera_interface_probe")) {
                if (r.level == "error") {
                    ++errors;
                    EXPECT_EQ(r.field("interface"), "IKsControl");
                }
            }
            EXPECT_EQ(errors, 1u);
        }
        EXPECT_EQ(source::live_objects(), 0);
    }
}

// Calls the probe directly, with no class object registered here. It therefore needs a Wine prefix
// whose registry does not provide the class either.
TEST_F(SourceContractProbe, NoRegisteredClassStopsAtOnce) {
    std::string error;
    EXPECT_FALSE(probe_source_contract(*log, error));
    EXPECT_EQ(
        error.rfind("The registered Velmo media-source class factory could not create IMFActivate (0x", 0),
        0u)
        << error;
    EXPECT_EQ(records("virtual_camera_interface_probe").size(), 1u);
}

}  // namespace
}  // namespace velmo::windows
