// The session with its real decode stage under Wine, against the simulator: on Wine's own
// device (no D3D11 video device) the configuration fails visibly while the connection stays up;
// on a device that answers with a fake video device and a fake system transform, pictures flow.
#include <windows.h>

#include <d3d11.h>
#include <mfapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "diagnostics/utf16.h"
#include "platform/d3d11_decoder_profiles.h"
#include "session/media_foundation_stage.h"
#include "session/receiver_session.h"
#include "session/tcp_socket.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/log_lines.h"
#include "tools/phone_sim/phone_simulator.h"

namespace velmo::windows {
namespace {

using Microsoft::WRL::ComPtr;

using test::eventually;

std::size_t count_records(const std::filesystem::path& path, const std::string& event) {
    return test::log_lines(path, event).size();
}

class SessionDecoderTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(TcpSocket::start_networking(error)) << error;
        tools::PhoneSimOptions options;
        options.port = 0;
        options.stream = tools::H264StreamParams{64, 48, 60, 1};
        sim_ = std::make_unique<tools::PhoneSimulator>(options);
        ASSERT_TRUE(sim_->listen(error)) << error;
        server_ = std::thread([this] { sim_->run(); });
        static int counter = 0;
        log_path_ = std::filesystem::temp_directory_path() /
                    ("velmo-session-decoder-" + std::to_string(++counter) + ".jsonl");
        std::filesystem::remove(log_path_);
        log_.emplace(log_path_);
        device_ = test::make_wine_device();
        ASSERT_TRUE(device_) << "a D3D11 device needs the display";
        ReceiverOptions receiver;
        receiver.use_iproxy = false;
        receiver.local_port = sim_->port();
        session_ = std::make_unique<ReceiverSession>(*log_, receiver);
    }
    void TearDown() override {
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
    session_->set_decode_stage(std::make_unique<MediaFoundationStage>(*session_, device_.Get()));
    std::string error;
    ASSERT_TRUE(session_->initialize(error)) << error;
    for (int run = 0; run < 2; ++run) {  // and again after a stop: the stage initialises anew
        SCOPED_TRACE(run);
        ASSERT_TRUE(session_->start(error)) << error;
        ASSERT_TRUE(eventually([&] {
            const SessionStatus s = session_->status();
            return s.state == SessionState::error &&
                   s.message == "query D3D11 video device for resolution probe failed (0x80004002)";
        })) << session_->status().message;
        EXPECT_EQ(session_->status().counters.reconnects, 0u) << "the connection stays up";
        EXPECT_GT(session_->status().core.access_units, 0u);
        session_->stop();
        EXPECT_EQ(session_->status().state, SessionState::stopped);
    }
    // One attempt a second at most, however many units arrived.
    EXPECT_LE(count_records(log_path_, "decoder_configuration_failed"), 6u);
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
    session_->set_decode_stage(std::make_unique<MediaFoundationStage>(*session_, fake_device.Get(), source));
    std::string error;
    ASSERT_TRUE(session_->initialize(error)) << error;
    ASSERT_TRUE(session_->start(error)) << error;
    ASSERT_TRUE(eventually([&] { return session_->status().counters.decoded_frames >= 30; }))
        << session_->status().message;
    EXPECT_EQ(session_->status().state, SessionState::streaming);
    EXPECT_EQ(count_records(log_path_, "decoder_first_output"), 1u);
    session_->stop();
}

}  // namespace
}  // namespace velmo::windows
