// The virtual camera controller under Wine, in a prefix of its own that reports Windows 11
// build 22000 and has our stand-in for mfsensorgroup.dll in System32: the real version check,
// binder, worker apartment and frame pipe; the fake video interfaces and in-memory keyed
// mutexes that Wine lacks; a test client on the pipe.
#include "vcam/virtual_camera_controller.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/error_text.h"
#include "diagnostics/utf16.h"
#include "install/source_installation.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_preview.h"
#include "tests/fakes/frame_pipe_client.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/scoped_environment.h"

namespace velmo::windows {
namespace {

using Microsoft::WRL::ComPtr;
using test::eventually;
using test::FramePipeClient;
using test::make_fake;

// What Wine lacks, scripted; the version, the binder and the pipe stay real.
class TestCameraPlatform : public test::FakeVideoPlatform<VirtualCameraPlatform> {
public:
    TestCameraPlatform(ComPtr<ID3D11Device> device, std::wstring pipe, bool video = true)
        : device_(std::move(device)), pipe_(std::move(pipe)), video_(video) {}

    // While empty, the real version check runs and sees the build that the Wine prefix reports.
    std::optional<std::uint32_t> build;  // in place of what Windows reports
    bool registration_real = false;      // the product's step, not a pass
    bool wait_for_cancel = false;        // registration waits for the window to close, then fails
    // Atomic because the controller's worker counts it up while the test thread polls it.
    std::atomic<int> registrations{0};
    std::string probe_error;  // the probe fails with it
    // Borrowed from the factory that slot_factory() hands to the controller. It is valid only
    // while the controller keeps that factory, and a new run points it at a new one.
    test::MemorySlotFactory* slots = nullptr;

    bool windows_version(std::uint32_t& major, std::uint32_t& number) override {
        if (!build) return VirtualCameraPlatform::windows_version(major, number);
        // Windows 11 also reports major version 10, so only the build number tells it from Windows
        // 10.
        major = 10;
        number = *build;
        return true;
    }
    HRESULT video_device(ID3D11Device* device, ID3D11VideoDevice** out) override {
        return video_ ? FakeVideoPlatform::video_device(device, out) : E_NOINTERFACE;
    }
    bool ensure_source_registered(StructuredLog& log, HANDLE cancel, std::string& error) override {
        // Counted before any waiting, so a test that sees the count knows the worker has reached
        // this step.
        ++registrations;
        if (wait_for_cancel) {
            // The wait is bounded: if the cancel never comes, the step ends after 30 seconds with
            // a different text instead of hanging the test. It fails either way.
            error = WaitForSingleObject(cancel, 30000) == WAIT_OBJECT_0 ? "cancelled" : "not cancelled";
            return false;
        }
        if (!registration_real) return true;
        InstallContext context;  // the program's own step, as it hands it in
        context.cancel = cancel;
        // The qualification is needed because this member hides the namespace function of the same
        // name.
        return windows::ensure_source_registered(log, context, error);
    }
    // An empty text means the probe passes; any other text is both the failure and its message.
    bool probe_source_contract(StructuredLog&, std::string& error) override {
        error = probe_error;
        return probe_error.empty();
    }
    std::unique_ptr<SlotFactory> slot_factory() override {
        auto factory = std::make_unique<test::MemorySlotFactory>();
        // The device is captured by value, so the factory keeps its own reference and does not
        // depend on the platform's lifetime. Slots are 1920x1080 while the test frames are
        // 1280x720, so publishing has to go through the video processor.
        factory->make_texture = [device = device_] {
            D3D11_TEXTURE2D_DESC d = test::texture_description(1920, 1080, DXGI_FORMAT_B8G8R8A8_UNORM);
            ComPtr<ID3D11Texture2D> real;
            device->CreateTexture2D(&d, nullptr, &real);
            return ComPtr<ID3D11Texture2D>(make_fake<test::FakeNv12Texture>(real));
        };
        // Taken before ownership moves to the caller; the object stays where it is, so the pointer
        // remains good.
        slots = factory.get();
        return factory;
    }
    std::u16string pipe_name() override { return u16_from_wide(pipe_); }

private:
    ComPtr<ID3D11Device> device_;
    std::wstring pipe_;
    bool video_;
};

class VirtualCameraControllerTest : public testing::Test {
protected:
    void SetUp() override {
        device = test::make_wine_device();
        // A fatal failure here skips the test body but not TearDown, which copes with a controller
        // that was never made.
        ASSERT_TRUE(device) << "a D3D11 device needs the display";
        static int counter = 0;
        const std::string id = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
        log_path = std::filesystem::temp_directory_path() / ("velmo-camera-controller-" + id + ".jsonl");
        record_path = std::filesystem::temp_directory_path() / ("velmo-fake-camera-" + id + ".txt");
        std::filesystem::remove(log_path);
        std::filesystem::remove(record_path);
        log.emplace(log_path);
        SetEnvironmentVariableW(L"VELMO_FAKE_CAMERA_RECORD", record_path.wstring().c_str());
        pipe = test::unique_pipe_name();
    }
    void TearDown() override {
        // The controller goes first because it refers to the log and still writes to it while
        // stopping. The files can be removed once both are gone.
        controller.reset();
        log.reset();
        SetEnvironmentVariableW(L"VELMO_FAKE_CAMERA_RECORD", nullptr);
        std::filesystem::remove(log_path);
        std::filesystem::remove(record_path);
    }

    TestCameraPlatform& make(bool video = true) {
        auto owned = std::make_unique<TestCameraPlatform>(device, pipe, video);
        platform = owned.get();
        controller = std::make_unique<VirtualCameraController>(*log, device.Get(), std::move(owned));
        return *platform;
    }
    // The token the last start handed its camera, as its attribute.
    std::optional<pipe::PipeToken> handed_token() const {
        std::optional<std::string> attribute;
        for (const std::string& call : camera_calls(true))
            if (call.rfind("attribute token=", 0) == 0) attribute = call.substr(16);
        if (!attribute) return std::nullopt;
        return pipe::parse_token(std::u16string(attribute->begin(), attribute->end()));
    }
    std::wstring own_pipe(const pipe::PipeToken& token) const {
        return wide_from_u16(pipe::token_pipe_name(u16_from_wide(pipe), token));
    }
    // Active, with the client attached through this start's own pipe.
    void start_with_client(FramePipeClient& client) {
        make();
        controller->start_async();
        ASSERT_EQ(settled().state, VirtualCameraState::active);
        const auto token = handed_token();
        ASSERT_TRUE(token);
        ASSERT_TRUE(client.attach(own_pipe(*token), token));
        ASSERT_TRUE(eventually([&] { return controller->status().client_attached; }));
    }
    // The state the worker ends in, once it is no longer starting or stopping.
    VirtualCameraStatus settled() {
        EXPECT_TRUE(eventually([&] {
            const auto state = controller->status().state;
            return state != VirtualCameraState::starting && state != VirtualCameraState::stopping;
        }));
        return controller->status();
    }
    // The camera's calls; the token's two handovers only when asked for.
    std::vector<std::string> camera_calls(bool with_token = false) const {
        std::ifstream in(record_path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            const bool token_line = line.rfind("attribute token=", 0) == 0 || line.rfind("registry ", 0) == 0;
            if (with_token || !token_line) lines.push_back(line);
        }
        return lines;
    }
    std::vector<test::Record> records(const std::string& event) const {
        std::vector<test::Record> found;
        for (auto& record : test::read_records(log_path))
            if (record.event == event) found.push_back(record);
        return found;
    }
    DecodedFrame frame() const {
        DecodedFrame f;
        D3D11_TEXTURE2D_DESC d = test::texture_description(1280, 720, DXGI_FORMAT_B8G8R8A8_UNORM);
        ComPtr<ID3D11Texture2D> real;
        device->CreateTexture2D(&d, nullptr, &real);
        f.texture = make_fake<test::FakeNv12Texture>(real);
        f.width = 1280;
        f.height = 720;
        f.fps_numerator = 30;
        f.fps_denominator = 1;
        return f;
    }

    ComPtr<ID3D11Device> device;
    std::filesystem::path log_path, record_path;
    std::optional<StructuredLog> log;
    std::wstring pipe;
    TestCameraPlatform* platform = nullptr;
    // Declared last, so it is destroyed before the log it refers to even without TearDown.
    std::unique_ptr<VirtualCameraController> controller;
};

// Where the real registration step looks for the DLL to install: beside this program.
std::string staged_beside_test() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    // Everything up to the last backslash is the folder: C:\\t\\a.exe gives
    // C:\\t\\VelmoVirtualCameraSource.dll.
    std::wstring text = path;
    return utf8_from_wide(text.substr(0, text.rfind(L'\\')) + L"\\VelmoVirtualCameraSource.dll");
}

const char kCreateCall[] =
    "create type=0 lifetime=0 access=0 name=Velmo source={5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5} "
    "categories=none count=0";

TEST_F(VirtualCameraControllerTest, StartsPublishesToTheClientAndStops) {
    make();
    controller->start_async();
    controller->start_async();  // ignored while starting
    auto status = settled();
    ASSERT_EQ(status.state, VirtualCameraState::active) << status.text;
    EXPECT_EQ(status.text, "Active \u2014 waiting for a camera client");
    EXPECT_FALSE(status.error_mark);
    EXPECT_EQ(platform->registrations, 1);
    EXPECT_EQ(camera_calls(), (std::vector<std::string>{kCreateCall, "start"}));
    const auto calls = camera_calls(true);
    ASSERT_EQ(calls.size(), 3u) << "the attribute alone: no AddRegistryEntry, which needs an administrator";
    EXPECT_EQ(calls[2], "start") << "the token is handed over before the camera starts";
    const auto token = handed_token();
    ASSERT_TRUE(token) << calls[1];
    const auto handed = records("virtual_camera_pipe_token_handed");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].field("route"), "camera_attributes");
    EXPECT_EQ(handed[0].field("hresult"), "0x00000000");
    EXPECT_EQ(handed[0].field("pipe"), utf8_from_wide(own_pipe(*token)));
    const std::string secret = utf8_from_wide(wide_from_u16(pipe::token_text(*token))).substr(32);
    EXPECT_EQ(test::log_text(log_path).find(secret), std::string::npos) << "the log never holds the secret";
    const auto started = records("virtual_camera_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("frame_fanout"), "D3D11_shared_textures");
    EXPECT_EQ(started[0].field("access"), "current_user");
    EXPECT_EQ(started[0].field("symbolic_link").rfind("\\\\?\\SWD#VCAMDEVAPI#", 0), 0u)
        << "the link Windows gave the started camera, for the kit's probe";

    // Bound from System32, not from the copy planted beside this program.
    wchar_t loaded[MAX_PATH] = {};
    ASSERT_NE(GetModuleFileNameW(GetModuleHandleW(L"mfsensorgroup.dll"), loaded, MAX_PATH), 0u);
    EXPECT_NE(std::wstring(loaded).find(L"\\system32\\"), std::wstring::npos) << utf8_from_wide(loaded);

    // No client: nothing is copied or counted.
    controller->publish(frame());
    EXPECT_EQ(controller->status().published_total, 0u);
    EXPECT_EQ(platform->processing().blts, 0);

    FramePipeClient client;
    ASSERT_TRUE(client.attach(own_pipe(*token), token));
    ASSERT_TRUE(eventually([&] { return controller->status().client_attached; }));
    EXPECT_EQ(controller->status().text, "Active \u2014 camera client connected");
    controller->publish(frame());
    const auto notice_bytes = client.read();
    ASSERT_TRUE(notice_bytes);
    const auto notice = pipe::decode_frame_ready(*notice_bytes);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->sequence, 1u);
    EXPECT_EQ(platform->slots->mutexes[notice->slot]->key, pipe::kConsumerKey);
    EXPECT_EQ(platform->processing().blts, 1);
    EXPECT_EQ(controller->status().published_total, 1u);
    EXPECT_EQ(records("virtual_camera_processor_configured").size(), 1u);
    // The source reports the delivered sample.
    ASSERT_TRUE(client.write(pipe::encode(
        pipe::FramePipeSampleReport{1, 333333, 0, pipe::kReportLiveFrame | pipe::kReportGpuCopy})));
    ASSERT_TRUE(
        eventually([&] { return controller->status().text == "Active \u2014 delivering iPhone frames"; }));
    EXPECT_EQ(records("virtual_camera_sample_delivered").size(), 1u);

    controller->stop_async();
    status = settled();
    EXPECT_EQ(status.state, VirtualCameraState::not_active);
    EXPECT_EQ(status.text, "Not active");
    EXPECT_FALSE(status.client_attached);
    EXPECT_EQ(status.published_total, 1u) << "stop keeps the counters";
    EXPECT_EQ(camera_calls(),
              (std::vector<std::string>{kCreateCall, "start", "stop", "shutdown", "released"}));
    const auto stopped = records("virtual_camera_stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].level, "info");
    EXPECT_FALSE(client.read(2000)) << "the pipe is gone";

    // A new run starts from zero on a new ring, with a token of its own.
    controller->start_async();
    ASSERT_EQ(settled().state, VirtualCameraState::active);
    EXPECT_EQ(controller->status().published_total, 0u);
    const auto second = handed_token();
    ASSERT_TRUE(second);
    EXPECT_NE(pipe::token_text(*second), pipe::token_text(*token));
    const UniqueHandle stale(CreateFileW(own_pipe(*token).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(stale) << "the last start's pipe is gone";
}

// A camera that refuses the attribute still starts: its source finds no token and shows
// placeholders (nothing else may reach the pipe), and the log says so.
TEST_F(VirtualCameraControllerTest, AHandoverTheCameraRefusesIsLoggedAndTheCameraStarts) {
    SetEnvironmentVariableW(L"VELMO_FAKE_CAMERA_ATTRIBUTE", L"0x80004001");
    make();
    controller->start_async();
    const auto status = settled();
    SetEnvironmentVariableW(L"VELMO_FAKE_CAMERA_ATTRIBUTE", nullptr);
    ASSERT_EQ(status.state, VirtualCameraState::active) << status.text;
    const auto handed = records("virtual_camera_pipe_token_handed");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].level, "warning");
    EXPECT_EQ(handed[0].field("hresult"), "0x80004001");
    FramePipeClient client;
    EXPECT_FALSE(client.attach(pipe)) << "no pipe has the base name";
    EXPECT_FALSE(controller->status().client_attached);
}

TEST_F(VirtualCameraControllerTest, EveryFailedStartNamesItsCauseAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        // Left empty, the case uses the real version check.
        std::optional<std::uint32_t> build;
        bool video = true;
        bool registration_real = false;
        std::string probe_error;
        const wchar_t* create = L"";
        const wchar_t* start = L"";
        std::string text;
        std::vector<std::string> calls;
        const char* event = nullptr;
        const char* hresult_name = nullptr;
    };
    // The cases follow the order of the start: version, video device, registration, probe, create,
    // camera start. The expected calls show how far each one got. When the camera's own start
    // fails it is shut down and released, with no stop in between.
    const std::vector<Case> cases = {
        {"windows 10",
         19045,
         true,
         false,
         "",
         L"",
         L"",
         "MFCreateVirtualCamera requires Windows 11 build 22000 or newer (detected build 19045).",
         {}},
        {"no video device",
         std::nullopt,
         false,
         false,
         "",
         L"",
         L"",
         "The active D3D11 device does not expose the video interfaces needed by the Velmo virtual camera.",
         {}},
        {"nothing staged",
         std::nullopt,
         true,
         true,
         "",
         L"",
         L"",
         "SHA-256/open: could not open the staged virtual-camera source: " + staged_beside_test(),
         {}},
        {"probe", std::nullopt, true, false, "probe failed text", L"", L"", "probe failed text", {}},
        {"privacy",
         std::nullopt,
         true,
         false,
         "",
         L"0x80070005",
         L"",
         "Windows denied virtual-camera creation. Check Windows camera privacy settings and Camera Frame "
         "Server access.",
         {kCreateCall},
         "virtual_camera_create_failed"},
        {"format",
         std::nullopt,
         true,
         false,
         "",
         L"",
         L"0xC00D3E98",
         "Camera Frame Server rejected the virtual-camera media type even though Velmo's local handler probe "
         "completed. Inspect virtual_camera_media_type_attribute and virtual_camera_media_type_contract in "
         "the log and confirm that the registered DLL matches this build.",
         {kCreateCall, "start", "shutdown", "released"},
         "virtual_camera_start_failed",
         "MF_E_UNSUPPORTED_FORMAT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnvironment scripted{{L"VELMO_FAKE_CAMERA_CREATE", c.create},
                                         {L"VELMO_FAKE_CAMERA_START", c.start}};
        // Without this the calls of the previous case would be counted in this one. The structured
        // log is kept, which is why the newest matching record is checked below.
        std::filesystem::remove(record_path);
        pipe = test::unique_pipe_name();
        auto& p = make(c.video);
        // These are plain fields that the worker reads, so they must be set before start_async.
        p.build = c.build;
        p.registration_real = c.registration_real;
        p.probe_error = c.probe_error;
        controller->start_async();
        auto status = settled();
        EXPECT_EQ(status.state, VirtualCameraState::error);
        EXPECT_EQ(status.text, c.text);
        EXPECT_EQ(camera_calls(), c.calls);
        // True for the first two cases, whose checks come before registration and so must leave
        // the system unchanged.
        if (c.build || !c.video) {
            EXPECT_EQ(p.registrations, 0) << "nothing touched before the checks";
        }
        if (c.event) {
            const auto failed = records(c.event);
            ASSERT_FALSE(failed.empty());
            EXPECT_EQ(failed.back().field("error"), c.text);
            if (c.hresult_name) {
                EXPECT_EQ(failed.back().field("hresult_name"), c.hresult_name);
            }
        }
        // Nothing of the run is left: the pipe name is free again, the ring released.
        HANDLE taken = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                        PIPE_TYPE_MESSAGE, 1, 64, 64, 0, nullptr);
        // Creation as the first instance fails while any other instance of the name is open, so
        // success proves the controller closed its pipe.
        EXPECT_NE(taken, INVALID_HANDLE_VALUE);
        if (taken != INVALID_HANDLE_VALUE) CloseHandle(taken);
        // From error, stop is accepted and ends not active.
        controller->stop_async();
        status = settled();
        EXPECT_EQ(status.state, VirtualCameraState::not_active);
        EXPECT_EQ(status.text, "Not active");
        // Reset here so the old controller is gone before the next one is built; assigning over it
        // in make() would construct the new one first.
        controller.reset();
    }
}

TEST_F(VirtualCameraControllerTest, AFrameThatCannotBeCopiedIsDroppedAndLoggedWithoutFlooding) {
    FramePipeClient client;
    ASSERT_NO_FATAL_FAILURE(start_with_client(client));
    // From here each video processor copy fails until the entry is cleared again.
    platform->processing().failures["blt"] = E_FAIL;
    for (int i = 0; i < 31; ++i) controller->publish(frame());
    // No polling is needed, because publish copies or drops the frame on the calling thread.
    const auto status = controller->status();
    EXPECT_EQ(status.dropped_total, 31u);
    EXPECT_EQ(status.published_total, 0u);
    // A failed copy must hand its slot back under the producer key; otherwise failures would use
    // up the ring and later frames would find no free slot.
    for (auto* mutex : platform->slots->mutexes) EXPECT_EQ(mutex->key, pipe::kProducerKey);
    const auto failed = records("virtual_camera_frame_publish_failed");
    // Of 31 failures, numbers 1 and 30 are logged and number 31 is not, while the drop counter
    // still counts all of them.
    ASSERT_EQ(failed.size(), 2u) << "the first and the thirtieth";
    EXPECT_EQ(failed[0].field("error"), "VideoProcessorBlt(virtual camera) failed (0x80004005)");
    platform->processing().failures.clear();
    // One good frame after the failures shows that the ring and the processor remain usable.
    controller->publish(frame());
    EXPECT_EQ(controller->status().published_total, 1u);
}

TEST_F(VirtualCameraControllerTest, ClosingTheWindowOrDestroyingEndsAnActiveCamera) {
    FramePipeClient client;
    ASSERT_NO_FATAL_FAILURE(start_with_client(client));
    // This blocks until the worker has finished, so the state can be read directly without
    // settled().
    controller->stop_and_wait();
    EXPECT_EQ(controller->status().state, VirtualCameraState::not_active);
    EXPECT_EQ(camera_calls(),
              (std::vector<std::string>{kCreateCall, "start", "stop", "shutdown", "released"}));

    std::filesystem::remove(record_path);
    controller->start_async();
    ASSERT_EQ(settled().state, VirtualCameraState::active);
    // Set only after the camera is active, and kept until the test ends so that it covers the stop
    // made by the destructor.
    test::ScopedEnvironment stop_fails{{L"VELMO_FAKE_CAMERA_STOP", L"0x80004005"}};
    controller.reset();
    // A failed stop must not cut the cleanup short: shutdown and release still follow, and the
    // failure lowers the record to a warning.
    EXPECT_EQ(camera_calls(),
              (std::vector<std::string>{kCreateCall, "start", "stop", "shutdown", "released"}));
    const auto stopped = records("virtual_camera_stopped");
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[1].level, "warning");
    EXPECT_EQ(stopped[1].field("stop_hresult"), "0x80004005");
}

TEST_F(VirtualCameraControllerTest, ClosingTheWindowEndsAStartWaitingForRegistration) {
    make().wait_for_cancel = true;
    controller->start_async();
    // Waits until the worker is inside the registration step; stopping earlier could end the run
    // before there was anything to cancel.
    ASSERT_TRUE(eventually([&] { return platform->registrations == 1; }));
    controller->stop_and_wait();
    // The step reports failure when cancelled, yet the run must end as not active and not as an
    // error, since the stop was asked for.
    EXPECT_EQ(controller->status().state, VirtualCameraState::not_active);
    EXPECT_TRUE(camera_calls().empty());
    // The next start may wait again.
    platform->wait_for_cancel = false;
    controller->start_async();
    // The cancel that ended the first run must not end this one.
    EXPECT_EQ(settled().state, VirtualCameraState::active);
}

}  // namespace
}  // namespace velmo::windows
