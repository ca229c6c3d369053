// The session with its real decoder under Wine, against the simulator: on Wine's own
// device (no D3D11 video device) the configuration fails visibly while the connection stays up;
// on a device that answers with a fake video device and a fake system transform, pictures flow.
#include <windows.h>

#include <d3d11.h>
#include <mfapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "diagnostics/utf16.h"
#include "platform/d3d11_decoder_profiles.h"
#include "session/receiver_session.h"
#include "session/tcp_socket.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/fake_preview.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/test_window.h"
#include "tools/phone_sim/phone_simulator.h"

namespace velmo::windows {
namespace {

using Microsoft::WRL::ComPtr;

using test::eventually;

// Reads the log file afresh on each call, so the result covers what had been written by then.
std::size_t count_records(const std::filesystem::path& path, const std::string& event) {
    return test::log_lines(path, event).size();
}

// Gives each test a running simulator, a log and a Wine device. The session is left to
// make_session, because the tests differ in the device and transforms it gets.
class SessionDecoderTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // The simulator opens its socket before any session exists, so Winsock has to be started
        // here.
        ASSERT_TRUE(session::TcpSocket::start_networking(error)) << error;
        tools::PhoneSimOptions options;
        options.port = 0;
        options.stream = tools::H264StreamParams{64, 48, 60, 1};
        sim_ = std::make_unique<tools::PhoneSimulator>(options);
        // Listening comes before the thread runs and before make_session asks for the port, which
        // the system picks because the options say 0.
        ASSERT_TRUE(sim_->listen(error)) << error;
        server_ = std::thread([this] { sim_->run(); });
        // Numbers the log files within one process. The numbers repeat in the next run, hence the
        // removal below.
        static int counter = 0;
        log_path_ = std::filesystem::temp_directory_path() /
                    ("velmo-session-decoder-" + std::to_string(++counter) + ".jsonl");
        std::filesystem::remove(log_path_);
        log_.emplace(log_path_);
        device_ = test::make_wine_device();
        ASSERT_TRUE(device_) << "a D3D11 device needs the display";
    }
    // The last member of SessionDecoder is null, so no ready-made decoder is supplied and the
    // session uses its real one on the given device. It connects directly to the simulator,
    // without iproxy or device discovery.
    void make_session(ID3D11Device* device, std::shared_ptr<TransformSource> transforms = nullptr) {
        session::SessionOptions receiver;
        receiver.use_iproxy = false;
        receiver.local_port = sim_->port();
        session_ = std::make_unique<ReceiverSession>(*log_, nullptr, nullptr, receiver,
                                                     SessionDecoder{device, std::move(transforms), nullptr});
    }
    void TearDown() override {
        // The session goes first, while the log and the simulator are still there. Only then is
        // the simulator told to stop, so that its thread returns and can be joined.
        session_.reset();
        sim_->stop();
        server_.join();
    }

    std::unique_ptr<tools::PhoneSimulator> sim_;
    std::thread server_;
    std::filesystem::path log_path_;
    std::optional<StructuredLog> log_;
    ComPtr<ID3D11Device> device_;
    std::unique_ptr<ReceiverSession> session_;
};

TEST_F(SessionDecoderTest, WithoutAVideoDeviceTheErrorShowsAndTheConnectionStays) {
    make_session(device_.Get());
    std::string error;
    ASSERT_TRUE(session_->initialize(error)) << error;
    for (int run = 0; run < 2; ++run) {  // and again after a stop: the decoder initialises anew
        SCOPED_TRACE(run);
        ASSERT_TRUE(session_->start(error)) << error;
        ASSERT_TRUE(eventually([&] {
            const session::SessionStatus s = session_->status();
            // The code 0x80004002 is E_NOINTERFACE: Wine's device does not offer the video
            // interface the decoder asks for.
            return s.state == session::SessionState::error &&
                   s.message == "query D3D11 video device for resolution probe failed (0x80004002)";
        })) << session_->status().message;
        // The counters continue across a restart, so in the second pass this covers both runs.
        EXPECT_EQ(session_->status().counters.reconnects, 0u) << "the connection stays up";
        // Units keep being received although none can be decoded, which shows that a decoder
        // failure does not hold up the connection.
        EXPECT_GT(session_->status().core.access_units, 0u);
        session_->stop();
        EXPECT_EQ(session_->status().state, session::SessionState::stopped);
    }
    // One attempt a second at most, however many units arrived.
    EXPECT_LE(count_records(log_path_, "decoder_configuration_failed"), 6u);
}

TEST_F(SessionDecoderTest, AConfigurationRetriedOnceASecondDoesNotRepeatItsRecords) {
    auto video = test::make_fake<test::FakeVideoDevice>();
    // With an H.264 profile on offer the attempt gets past the check that fails on Wine's own
    // device and reaches the creation of the transform.
    video->profiles = {platform::kD3D11DecoderProfileH264VldNoFgt};
    auto fake_device = test::make_fake<test::FakeDevice>(device_, video);
    auto source = std::make_shared<test::FakeTransformSource>();
    source->system_result = E_FAIL;  // no transform: every attempt fails the same way
    make_session(fake_device.Get(), source);
    std::string error;
    ASSERT_TRUE(session_->initialize(error)) << error;
    ASSERT_TRUE(session_->start(error)) << error;
    // system_creations goes up with each attempt, so four of them give three repeats in which a
    // duplicate record could appear. At one attempt a second this takes about three seconds at
    // best.
    ASSERT_TRUE(eventually([&] { return source->system_creations >= 4; }, 60000)) << source->system_creations;
    // Stopped before counting, so that no further attempt can write to the log in the meantime.
    session_->stop();
    // Once for the stream, not once a second.
    for (const char* event : {"decoder_nvdec_not_compiled", "decoder_gpu_adapter", "decoder_configuration_failed"})
        EXPECT_EQ(count_records(log_path_, event), 1u) << event;
}

TEST_F(SessionDecoderTest, PicturesFlowThroughAFakeTransform) {
    auto video = test::make_fake<test::FakeVideoDevice>();
    video->profiles = {platform::kD3D11DecoderProfileH264VldNoFgt};
    auto fake_device = test::make_fake<test::FakeDevice>(device_, video);
    auto source = std::make_shared<test::FakeTransformSource>();
    test::FakeTransform::Script script;
    script.output_device = device_;
    script.stream_flags = 0x100;
    source->system = test::make_fake<test::FakeTransform>(script);
    make_session(fake_device.Get(), source);
    std::string error;
    ASSERT_TRUE(session_->initialize(error)) << error;
    ASSERT_TRUE(session_->start(error)) << error;
    // No renderer is attached, so progress is measured by decoded frames, not by presented ones.
    ASSERT_TRUE(eventually([&] { return session_->status().counters.decoded_frames >= 30; }))
        << session_->status().message;
    EXPECT_EQ(session_->status().state, session::SessionState::streaming);
    // At least thirty pictures have been decoded by now, yet only the first is recorded.
    EXPECT_EQ(count_records(log_path_, "decoder_first_output"), 1u);
    session_->stop();
}

// The decoder thread's frame handler with the renderer on fakes: what each render result
// counts, the breakdown that only presented frames update, and the failure record's rate.
TEST(SessionFrames, RenderResultsAreCountedAndOnlyPresentedFramesAreMeasured) {
    // The process id keeps test processes running at the same time from sharing a file.
    const auto log_path = std::filesystem::temp_directory_path() /
                          ("velmo-session-frames-" + std::to_string(GetCurrentProcessId()) + ".jsonl");
    std::filesystem::remove(log_path);
    {
        // The inner scope destroys the session, the renderer and the log before the file is
        // removed at the end, since Windows can refuse to delete a file that is still open.
        StructuredLog log(log_path);
        test::TestWindow window(64, 48);
        auto owned = std::make_unique<test::FakeRendererPlatform>();
        // Taken before ownership moves into the renderer, so the test can still script the results
        // of present. It is valid for as long as the renderer is.
        test::FakeRendererPlatform& platform = *owned;
        PreviewRenderer renderer(log, std::move(owned));
        std::string error;
        ASSERT_TRUE(renderer.initialize(window.child(), error)) << error;
        session::SessionOptions options;
        options.use_iproxy = false;
        ReceiverSession session(log, &renderer, nullptr, options);

        D3D11_TEXTURE2D_DESC d = test::texture_description(64, 48, DXGI_FORMAT_B8G8R8A8_UNORM);
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        ComPtr<ID3D11Texture2D> real;
        ASSERT_TRUE(SUCCEEDED(renderer.device()->CreateTexture2D(&d, nullptr, &real)));
        // Wraps a real BGRA texture made on the renderer's own device, so the frame handler can be
        // given a frame without a decoder having produced one.
        const auto texture = test::make_fake<test::FakeNv12Texture>(real);
        std::uint64_t sequence = 0;
        // Each call gives the next sequence number, starting at 1. The three times are equal, so
        // the stages up to decoding have zero length.
        const auto next = [&] {
            DecodedFrame f;
            f.texture = texture;
            f.width = 64;
            f.height = 48;
            f.fps_numerator = 30;
            f.fps_denominator = 1;
            f.timing.sequence = ++sequence;
            f.timing.received_ns = core::steady_clock_ns();
            f.timing.decode_submitted_ns = f.timing.received_ns;
            f.timing.decoded_ns = f.timing.received_ns;
            return f;
        };

        // No result has been queued for present yet, and the frame is presented: an empty list
        // means success.
        session.on_decoded_frame(next());
        session::SessionStatus status = session.status();
        EXPECT_EQ(status.counters.decoded_frames, 1u);
        EXPECT_EQ(status.counters.presented_frames, 1u);
        ASSERT_TRUE(status.latency.available);
        EXPECT_FALSE(status.latency.e2e_clock_synchronised) << "no clock sample on this session";
        const auto breakdown = test::read_records(log_path);
        const auto first = std::find_if(breakdown.begin(), breakdown.end(),
                                        [](const test::Record& r) { return r.event == "latency_breakdown"; });
        ASSERT_NE(first, breakdown.end());
        EXPECT_EQ(first->field("sequence"), "1");
        // Without a clock sample the phone's time cannot be compared with this machine's, so the
        // field says so instead of giving a number.
        EXPECT_EQ(first->field("sender_to_receive_ms"), "unavailable");
        EXPECT_EQ(first->field("clock_uncertainty_ms"), "0.000000");

        // Busy GPU: not presented, the breakdown stays as it was.
        const double e2e = status.latency.e2e_ms;
        // One queued result serves one present, so only the next frame meets the busy GPU.
        platform.swap_chain->present_results.push_back(static_cast<HRESULT>(0x887A000A));
        session.on_decoded_frame(next());
        status = session.status();
        EXPECT_EQ(status.counters.frames_not_presented, 1u);
        // Exact comparison of doubles is right here: the value must be the untouched old one, not
        // one close to it.
        EXPECT_EQ(status.latency.e2e_ms, e2e);
        // A busy GPU counts as not presented but is not recorded as a failure.
        EXPECT_EQ(count_records(log_path, "preview_render_failed"), 0u);

        // A failing present every frame: the first of the run and every thirtieth are written.
        for (int i = 0; i < 61; ++i)
            platform.swap_chain->present_results.push_back(static_cast<HRESULT>(0x887A0005));
        // The records fall on failures 1, 31 and 61 of the run, hence the three expected below.
        for (int i = 0; i < 61; ++i) session.on_decoded_frame(next());
        status = session.status();
        // One presented, one busy and 61 failed frames make 63 decoded. The 62 not presented are
        // the busy one and the failures.
        EXPECT_EQ(status.counters.decoded_frames, 63u);
        EXPECT_EQ(status.counters.frames_not_presented, 62u);
        EXPECT_EQ(status.counters.presented_frames, 1u);
        const auto failures = test::log_lines(log_path, "preview_render_failed");
        ASSERT_EQ(failures.size(), 3u);
        EXPECT_NE(failures[0].find("DXGI present failed (0x887A0005)"), std::string::npos) << failures[0];
        // A presented frame ends the run; the next failure is written at once.
        session.on_decoded_frame(next());
        platform.swap_chain->present_results.push_back(static_cast<HRESULT>(0x887A0005));
        session.on_decoded_frame(next());
        EXPECT_EQ(count_records(log_path, "preview_render_failed"), 4u);
    }
    std::filesystem::remove(log_path);
}

}  // namespace
}  // namespace velmo::windows
