// The receiver's end of the frame pipe under Wine: a real named pipe, this test as the client
// on a thread of its own, slots from a factory of in-memory keyed mutexes (Wine has no keyed
// mutex or shared handle on any texture).
#include "vcam/frame_pipe_server.h"

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "diagnostics/error_text.h"
#include "diagnostics/utf16.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/frame_pipe_client.h"
#include "tests/fakes/log_lines.h"

namespace velmo::windows {
namespace {

using test::eventually;
using test::FramePipeClient;
using test::MemorySlotFactory;
using test::unique_pipe_name;
using pipe::Bytes;
using pipe::test::MemoryKeyedMutex;

class FramePipeServerTest : public testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        log_path = std::filesystem::temp_directory_path() /
                   ("velmo-frame-pipe-" + std::to_string(++counter) + ".jsonl");
        std::filesystem::remove(log_path);
        log.emplace(log_path);
        name = unique_pipe_name();
        auto owned = std::make_unique<MemorySlotFactory>();
        factory = owned.get();
        server = std::make_unique<FramePipeServer>(
            *log, nullptr,
            [this](const std::string& text, bool error) {
                std::lock_guard lock(status_mutex);
                status_text = text;
                status_error = error;
            },
            std::move(owned), u16_from_wide(name));
        std::string error;
        ASSERT_TRUE(server->create_shared_textures(error)) << error;
        ASSERT_TRUE(server->start_pipe_thread(10000, token, error)) << error;
        own = wide_from_u16(server->per_start_pipe_name());
    }
    void TearDown() override { server.reset(); }

    std::vector<std::string> records(const std::string& event) const {
        return test::log_lines(log_path, event);
    }
    std::pair<std::string, bool> status() {
        std::lock_guard lock(status_mutex);
        return {status_text, status_error};
    }
    // Hello, texture set, attach result: the client attached.
    void attach(FramePipeClient& client) {
        const auto set = client.attach(own, token);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->server_process_id, GetCurrentProcessId());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(set->handles[i], reinterpret_cast<std::uintptr_t>(factory->handles[i]));
        ASSERT_TRUE(eventually([&] { return server->client_attached(); }));
    }
    void publish(bool copy_ok = true) {
        server->publish_frame([copy_ok](const SlotTextures&, std::uint32_t, std::string& error) {
            if (!copy_ok) error = "copy failed";
            return copy_ok;
        });
    }

    std::filesystem::path log_path;
    std::optional<StructuredLog> log;
    std::wstring name;  // the base of the start's name
    const pipe::PipeToken token = test::test_token();
    std::wstring own;  // this start's pipe
    MemorySlotFactory* factory = nullptr;
    std::unique_ptr<FramePipeServer> server;
    std::mutex status_mutex;
    std::string status_text;
    bool status_error = false;
};

TEST_F(FramePipeServerTest, HandshakeNoticesReportsAndReclaim) {
    FramePipeClient client;
    attach(client);
    EXPECT_EQ(status(), (std::pair<std::string, bool>{"Active \u2014 camera client connected", false}));
    const auto connected = records("virtual_camera_frame_server_connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_NE(connected[0].find("\"pid\":\"" + std::to_string(GetCurrentProcessId()) + "\""),
              std::string::npos);

    publish();
    const auto notice_bytes = client.read();
    ASSERT_TRUE(notice_bytes);
    const auto notice = pipe::decode_frame_ready(*notice_bytes);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->sequence, 1u);
    // The key must have been handed over by the time the notice can be read, or the client would
    // be told of a slot it cannot yet acquire.
    EXPECT_EQ(factory->mutexes[notice->slot]->current_key(), pipe::kConsumerKey)
        << "released for reading first";
    EXPECT_EQ(server->published_total(), 1u);

    // Reports: 1st and 30th logged, a failing one always; placeholders counted.
    for (std::uint64_t s = 1; s <= 30; ++s) {
        ASSERT_TRUE(client.write(pipe::encode(pipe::FramePipeSampleReport{
            s, static_cast<std::int64_t>(s) * 333333, 0, pipe::kReportLiveFrame | pipe::kReportGpuCopy})));
    }
    // Report 31 fails and has no flags. Without the live flag it counts as a placeholder, and
    // without the GPU copy flag its path is logged as the system memory fallback.
    ASSERT_TRUE(client.write(
        pipe::encode(pipe::FramePipeSampleReport{31, 0, static_cast<std::int32_t>(0x80004005), 0})));
    ASSERT_TRUE(eventually([&] { return server->delivered_total() == 31; }));
    EXPECT_EQ(server->placeholder_total(), 1u);
    EXPECT_EQ(status().first, "Active \u2014 delivering iPhone frames");
    const auto delivered = records("virtual_camera_sample_delivered");
    // Reports 1 and 30 by the count, and 31 because it failed.
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_NE(delivered[0].find(
                  "\"level\":\"info\",\"event\":\"virtual_camera_sample_delivered\",\"sequence\":\"1\","
                  "\"sample_time_100ns\":\"333333\",\"hresult\":\"0x00000000\",\"frame\":\"live\","
                  "\"buffer_path\":\"IMFDXGIBuffer_GPU_copy\",\"delivered_total\":\"1\","
                  "\"placeholder_total\":\"0\"}"),
              std::string::npos)
        << delivered[0];
    EXPECT_NE(delivered[2].find("\"level\":\"error\""), std::string::npos);
    EXPECT_NE(delivered[2].find("\"frame\":\"placeholder\",\"buffer_path\":\"system_memory_NV12_fallback\""),
              std::string::npos);

    // One more notice the client never reads, then it goes: every slot is back at key 0.
    publish();
    // The second notice stays unread, so its slot still has the consumer's key when the client
    // goes. Only the server can bring it back to the producer.
    ASSERT_TRUE(eventually([&] { return server->published_total() == 2; }));
    client.close();
    ASSERT_TRUE(eventually([&] { return !server->client_attached(); }));
    // The flag and the record are waited for separately, since seeing one does not show that the
    // other is done. The keys and the status are read only after both.
    ASSERT_TRUE(eventually([&] { return !records("virtual_camera_frame_server_disconnected").empty(); }));
    for (auto* m : factory->mutexes) EXPECT_EQ(m->current_key(), pipe::kProducerKey);
    EXPECT_EQ(status(), (std::pair<std::string, bool>{"Active \u2014 waiting for a camera client", false}));
    EXPECT_NE(records("virtual_camera_frame_server_disconnected")[0].find("\"clean\":\"false\""),
              std::string::npos);

    // The next client is served by the same instance, and hears of no stale notice.
    FramePipeClient next;
    attach(next);
    EXPECT_FALSE(next.read(300)) << "no notice without a new frame";
}

TEST_F(FramePipeServerTest, BadHellosGetNoReplyAndTheNextClientIsServed) {
    Bytes short_hello = FramePipeClient::hello(token);
    short_hello.pop_back();
    Bytes other_pid = FramePipeClient::hello(token);
    other_pid[8] ^= 1;
    for (const Bytes& hello : {short_hello, other_pid}) {
        FramePipeClient client;
        ASSERT_TRUE(client.connect(own));
        ASSERT_TRUE(client.write(hello));
        EXPECT_FALSE(client.read(1000)) << "no texture set for a short hello or another process's id";
        client.close();
    }
    FramePipeClient good;
    attach(good);
}

TEST_F(FramePipeServerTest, FailedAttachShowsItsCode) {
    const struct {
        const char* name;
        std::optional<std::int32_t> result;  // nothing: the client vanishes after the reply
        const char* hresult;
    } cases[] = {{"negative result", static_cast<std::int32_t>(0x80070005), "0x80070005"},
                 {"client vanished", std::nullopt, "0x80004005"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = records("virtual_camera_frame_delivery_failed").size();
        FramePipeClient client;
        ASSERT_TRUE(client.connect(own));
        ASSERT_TRUE(client.write(FramePipeClient::hello(token)));
        ASSERT_TRUE(client.read());
        if (c.result) {
            ASSERT_TRUE(client.write(pipe::encode(pipe::FramePipeAttachResult{*c.result})));
        }
        client.close();
        ASSERT_TRUE(
            eventually([&] { return records("virtual_camera_frame_delivery_failed").size() > before; }));
        const std::string text = std::string("Frame Server could not open the shared NV12 D3D11 textures (") +
                                 c.hresult + "). Check GPU adapter/driver and process access.";
        EXPECT_EQ(status(), (std::pair<std::string, bool>{text, true}));
        EXPECT_FALSE(server->client_attached());
    }
}

TEST_F(FramePipeServerTest, MalformedReportEndsTheConversation) {
    // 12 bytes where a report belongs; a message longer than the pipe's buffer, drained.
    const Bytes messages[] = {pipe::encode(pipe::FramePipeAttachResult{1}), Bytes(pipe::kFramePipeBufferBytes + 904, 7)};
    for (const Bytes& message : messages) {
        SCOPED_TRACE(message.size());
        const std::size_t before = records("virtual_camera_sample_telemetry_invalid").size();
        FramePipeClient client;
        attach(client);
        ASSERT_TRUE(client.write(message));
        ASSERT_TRUE(eventually([&] { return records("virtual_camera_sample_telemetry_invalid").size() > before; }));
        ASSERT_TRUE(eventually([&] { return !server->client_attached(); }));
    }
}

TEST_F(FramePipeServerTest, AZeroLengthMessageEndsTheConversationAtOnce) {
    // Once a peek of 0 bytes hid it: the client kept the instance until the camera stopped.
    FramePipeClient client;
    attach(client);
    // On a message pipe a write of no bytes is still a message, so the server has something to
    // read although no bytes are waiting.
    ASSERT_TRUE(client.write(Bytes{}));
    ASSERT_TRUE(eventually([&] { return !records("virtual_camera_sample_telemetry_invalid").empty(); }));
    ASSERT_TRUE(eventually([&] { return !server->client_attached(); }));
    FramePipeClient next;  // while the first still holds its handle
    attach(next);
}

TEST_F(FramePipeServerTest, FailingReportsAreLoggedLikeEveryRepeatedFailure) {
    FramePipeClient client;
    attach(client);
    // Two hundred reports with the same code give seven records: the first, and one for each of
    // the six whole thirties in 200.
    for (std::uint64_t s = 1; s <= 200; ++s) {
        ASSERT_TRUE(client.write(pipe::encode(
            pipe::FramePipeSampleReport{s, 0, static_cast<std::int32_t>(0x80004005), pipe::kReportLiveFrame})));
    }
    ASSERT_TRUE(eventually([&] { return server->delivered_total() == 200; }));
    // The first and every thirtieth of the same failure.
    EXPECT_EQ(records("virtual_camera_sample_delivered").size(), 7u);
    // 0x887A0005 is DXGI's code for a removed device. A different code does not wait for the next
    // thirtieth, so the count goes from 7 to 8 on this one report.
    ASSERT_TRUE(client.write(pipe::encode(
        pipe::FramePipeSampleReport{201, 0, static_cast<std::int32_t>(0x887A0005), pipe::kReportLiveFrame})));
    ASSERT_TRUE(eventually([&] { return server->delivered_total() == 201; }));
    EXPECT_EQ(records("virtual_camera_sample_delivered").size(), 8u) << "a new failure is logged at once";
}

TEST_F(FramePipeServerTest, StopReturnsDuringAFloodOfReports) {
    FramePipeClient client;
    attach(client);
    std::atomic<bool> stopped{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            for (std::uint64_t s = 1; !stopped; ++s) {
                // A write fails once the server has dropped the client, which ends the writer even
                // before stopped is set.
                if (!client.write(pipe::encode(pipe::FramePipeSampleReport{s, 0, 0, pipe::kReportLiveFrame})))
                    break;
            }
        });
    }
    // Stopping only after a hundred reports makes sure the flood is under way and the server is
    // busy reading.
    ASSERT_TRUE(eventually([&] { return server->delivered_total() > 100; }));
    // Stop runs beside the flood; the writers end only once it has returned (or the bound is
    // spent, so a stop that waits for the flood fails here rather than hanging).
    std::atomic<bool> returned{false};
    // Stop runs on a thread of its own so that this one can measure it: a direct call that never
    // returned would hang the test.
    std::thread stopper([&] {
        server->stop_pipe_thread();
        returned = true;
    });
    const bool in_time = eventually([&] { return returned.load(); }, 60000);
    // Set whether or not stop came back in time, and before the joins: a stop that did wait for
    // the flood can then finish, and the joins end.
    stopped = true;
    stopper.join();
    for (auto& w : writers) w.join();
    EXPECT_TRUE(in_time) << "stop waited for the flood to end";
    EXPECT_FALSE(server->client_attached());
}

TEST_F(FramePipeServerTest, PublishDropsRatherThanWaits) {
    FramePipeClient client;
    attach(client);
    // With no slot to acquire, publish must return at once and count the frame as dropped. This is
    // not a failure and leaves no record, as the single record after the next publish shows.
    for (auto* m : factory->mutexes) m->held = true;  // all three held elsewhere
    publish();
    EXPECT_EQ(server->dropped_total(), 1u);
    EXPECT_EQ(server->published_total(), 0u);
    for (auto* m : factory->mutexes) m->held = false;
    // The slot is acquired this time and the copy into it fails: a second drop, and the first
    // record. The slot must return to the producer's key or it would be lost to later frames.
    publish(false);
    EXPECT_EQ(server->dropped_total(), 2u);
    EXPECT_EQ(records("virtual_camera_frame_publish_failed").size(), 1u);
    for (auto* m : factory->mutexes)
        EXPECT_EQ(m->current_key(), pipe::kProducerKey) << "a failed copy gives it back";

    // A slot that cannot be released for reading is never announced.
    for (auto* m : factory->mutexes) m->release_failure = static_cast<std::int32_t>(0x887A0022);
    publish();
    EXPECT_EQ(server->dropped_total(), 3u);
    EXPECT_EQ(server->published_total(), 0u);
    const auto failed = records("virtual_camera_frame_publish_failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[1].find("IDXGIKeyedMutex::ReleaseSync(1) failed (0x887A0022)"), std::string::npos);
    // The client has read nothing since it attached, so this covers all three publishes: none of
    // them sent a notice.
    EXPECT_FALSE(client.read(500)) << "no notice";
}

// The ring lock holds a release (and a stop that releases) until a copy into a slot is done:
// the copy waits to see whether the slots go while it runs.
TEST_F(FramePipeServerTest, TexturesAreNeverReleasedUnderARunningCopy) {
    for (const bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first ? "stop, then release" : "release");
        std::string error;
        ASSERT_TRUE(server->create_shared_textures(error)) << error;
        ASSERT_EQ(factory->live->load(), 3);
        FramePipeClient client;
        attach(client);
        const UniqueHandle in_copy(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        bool released_during_copy = false;
        std::thread publisher([&] {
            server->publish_frame([&](const SlotTextures&, std::uint32_t, std::string&) {
                SetEvent(in_copy.get());
                released_during_copy = eventually([&] { return factory->live->load() < 3; }, 2000);
                return true;
            });
        });
        ASSERT_EQ(WaitForSingleObject(in_copy.get(), 30000), WAIT_OBJECT_0);
        if (stop_first) server->stop_pipe_thread();
        server->release_shared_textures();
        publisher.join();
        EXPECT_FALSE(released_during_copy) << "the slots went while the copy ran";
        EXPECT_EQ(factory->live->load(), 0);
        ASSERT_TRUE(server->start_pipe_thread(10000, token, error)) << error;
    }
}

TEST_F(FramePipeServerTest, StopReturnsFromEveryPlace) {
    // Attached, then never connected, listening, handshaking: each stop returns.
    FramePipeClient client;
    attach(client);
    server->stop_pipe_thread();
    EXPECT_FALSE(server->client_attached());
    std::string error;
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_TRUE(server->start_pipe_thread(10000, token, error)) << error;
        if (cycle % 2 == 1) {
            FramePipeClient waiting;
            // connected, no hello yet: the handshake wait
            ASSERT_TRUE(waiting.connect(own));
            server->stop_pipe_thread();
        } else {
            server->stop_pipe_thread();
        }
    }
    server->stop_pipe_thread();  // twice
}

// Nothing listens on the old fixed name any more: whoever squats it changes nothing, and a start
// whose own pipe is taken fails (the same token twice), while the next start has its own.
TEST_F(FramePipeServerTest, ASquatterOnTheOldFixedNameChangesNothing) {
    const UniqueHandle squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096,
                                                 0, nullptr));
    ASSERT_TRUE(squatter) << "the fixture's server leaves the fixed name free";
    FramePipeServer second(*log, nullptr, nullptr, std::make_unique<MemorySlotFactory>(), u16_from_wide(name));
    std::string error;
    ASSERT_TRUE(second.create_shared_textures(error)) << error;
    EXPECT_FALSE(second.start_pipe_thread(10000, token, error));
    EXPECT_EQ(error.rfind("CreateNamedPipe for Camera Frame Server failed (Win32 231", 0), 0u) << error;
    EXPECT_EQ(records("virtual_camera_pipe_create_failed").size(), 1u);

    const pipe::PipeToken other = test::test_token(2);
    ASSERT_TRUE(second.start_pipe_thread(10000, other, error)) << error;
    FramePipeClient client;
    ASSERT_TRUE(client.attach(wide_from_u16(second.per_start_pipe_name()), other));
    ASSERT_TRUE(eventually([&] { return second.client_attached(); }));
    EXPECT_FALSE(server->client_attached());
}

// Another user lists the pipes, finds this start's by its base name and says what the name shows,
// or nothing, or another camera's secret: no texture set, ever. The start's own source is served,
// and the records name the route and the client, never the secret.
TEST_F(FramePipeServerTest, OnlyThisStartsSecretIsServed) {
    // Windows lists \\.\pipe\ to anyone; Wine cannot list it, and there the listing is the name
    // this start's pipe has (all a listing would show of it).
    std::vector<std::wstring> ours;
    for (const auto& listed : test::listed_pipes())
        if (_wcsnicmp(listed.c_str(), name.c_str(), name.size()) == 0) ours.push_back(listed);
    if (ours.empty()) ours.push_back(own);
    ASSERT_EQ(ours.size(), 1u) << "this start's pipe, and no fixed name beside it";
    ASSERT_EQ(_wcsicmp(ours[0].c_str(), own.c_str()), 0);
    const std::wstring shown = ours[0].substr(name.size() + 1);  // the hex after "<base>-"
    ASSERT_EQ(shown.size(), 32u);
    pipe::TokenSecret from_name{};
    for (std::size_t i = 0; i < from_name.size(); ++i)
        from_name[i] = static_cast<std::uint8_t>(std::stoul(shown.substr(2 * i, 2), nullptr, 16));
    const struct {
        const char* name;
        Bytes hello;
        const char* reason;
    } refused[] = {
        {"what the pipe's name shows", FramePipeClient::hello_with(from_name), "wrong_token"},
        {"another camera's secret", FramePipeClient::hello(test::test_token(9)), "wrong_token"},
        {"no token", FramePipeClient::hello(std::nullopt), "no_token"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        FramePipeClient client;
        ASSERT_TRUE(client.connect(own));
        ASSERT_TRUE(client.write(r.hello));
        EXPECT_FALSE(client.read(1000)) << "no texture set";
        EXPECT_FALSE(server->client_attached());
    }
    // Refusals repeat at whatever rate the sender likes: the same reason folds like a failure.
    ASSERT_TRUE(eventually([&] { return records("virtual_camera_pipe_hello_refused").size() == 2; }));
    const auto refusals = records("virtual_camera_pipe_hello_refused");
    EXPECT_NE(refusals[0].find(R"("reason":"wrong_token")"), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[1].find(R"("reason":"no_token")"), std::string::npos) << refusals[1];

    FramePipeClient client;
    attach(client);
    const auto routes = records("virtual_camera_pipe_token_route");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_NE(routes[0].find(R"("route":"camera_attributes")"), std::string::npos) << routes[0];
    const auto clients = records("virtual_camera_pipe_client");
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_NE(clients[0].find(R"("image":"frame_pipe_server_tests.exe")"), std::string::npos) << clients[0];
    EXPECT_NE(clients[0].find(R"("frame_server_process":)"), std::string::npos) << clients[0];
    const std::string secret_text = utf8_from_wide(wide_from_u16(pipe::token_text(token))).substr(32);
    EXPECT_EQ(test::log_text(log_path).find(secret_text), std::string::npos) << "the log never holds the secret";
}

TEST(FramePipeTextures, FailedSlotReleasesTheRing) {
    std::optional<StructuredLog> log;
    log.emplace(std::nullopt);
    auto owned = std::make_unique<MemorySlotFactory>();
    // Slot 0 is made before the failure, so finding it null below shows that the slots already
    // made were given up with the failed one.
    owned->fail_at = 2;
    FramePipeServer server(*log, nullptr, nullptr, std::move(owned), u"\\\\.\\pipe\\VelmoUnused");
    std::string error;
    EXPECT_FALSE(server.create_shared_textures(error));
    EXPECT_EQ(error, "CreateTexture2D(virtual camera NV12) failed (0x80070057)");
    EXPECT_EQ(server.slot_texture(0), nullptr);
    // A real Wine device refuses the shared NV12 texture at its first stage.
    auto device = test::make_wine_device();
    ASSERT_TRUE(device) << "a D3D11 device needs the display";
    // No factory is passed here, so the server makes its slots on the device itself.
    FramePipeServer real(*log, device.Get(), nullptr);
    EXPECT_FALSE(real.create_shared_textures(error));
    // The code is left out of the comparison because it is the real device's own choice.
    EXPECT_EQ(error.rfind("CreateTexture2D(virtual camera NV12) failed (0x", 0), 0u) << error;
}

// Whether the process's DACL lets LocalService duplicate handles out of it.
bool local_service_may_duplicate() {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "GetSecurityInfo";
        return false;
    }
    // 68 bytes is the largest size a SID can have, so the call cannot fail for want of room.
    BYTE sid[68] = {};
    DWORD sid_size = sizeof sid;
    bool found = false;
    if (CreateWellKnownSid(WinLocalServiceSid, nullptr, sid, &sid_size)) {
        for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(dacl, i, &ace)) continue;
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            // SidStart is the first part of the SID stored inside the entry itself, so its address
            // serves as the SID. Only entries that allow are looked at, and the right to duplicate
            // handles must be among those they give.
            if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&allowed->SidStart, sid) &&
                (allowed->Mask & PROCESS_DUP_HANDLE) != 0) {
                found = true;
            }
        }
    }
    // dacl points into this descriptor, so it is freed only after the walk, and dacl is not freed
    // on its own.
    LocalFree(descriptor);
    return found;
}

TEST(FramePipeGrant, LocalServiceMayDuplicateHandlesUntilTheGrantIsRevoked) {
    const auto log_path = std::filesystem::temp_directory_path() / ("velmo-grant-" + std::to_string(GetCurrentProcessId()) + ".jsonl");
    std::filesystem::remove(log_path);
    std::optional<StructuredLog> log;
    log.emplace(log_path);
    FramePipeServer server(*log, nullptr, nullptr, std::make_unique<MemorySlotFactory>(),
                           u"\\\\.\\pipe\\VelmoUnused");
    ASSERT_FALSE(local_service_may_duplicate());
    std::string error;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(server.grant_frame_server_handle_access(error)) << error;
        ASSERT_TRUE(server.grant_frame_server_handle_access(error)) << "a second grant while held: " << error;
        EXPECT_TRUE(local_service_may_duplicate());
        server.revoke_frame_server_handle_access();
        EXPECT_FALSE(local_service_may_duplicate()) << "the DACL read before the grant is back";
        server.revoke_frame_server_handle_access();  // nothing held: nothing to do
    }
    // A server that goes while its grant is held takes it back too.
    {
        FramePipeServer held(*log, nullptr, nullptr, std::make_unique<MemorySlotFactory>(),
                             u"\\\\.\\pipe\\VelmoUnused");
        ASSERT_TRUE(held.grant_frame_server_handle_access(error)) << error;
    }
    EXPECT_FALSE(local_service_may_duplicate());
    // Wine has no Frame Server service: LocalService, and the log says why.
    const auto grantee = test::log_lines(log_path, "virtual_camera_handle_grantee");
    ASSERT_FALSE(grantee.empty());
    EXPECT_NE(grantee[0].find("\"grantee\":\"LocalService\""), std::string::npos) << grantee[0];
    EXPECT_NE(grantee[0].find("OpenService(FrameServer)"), std::string::npos) << grantee[0];
    log.reset();
    std::filesystem::remove(log_path);
}

}  // namespace
}  // namespace velmo::windows
