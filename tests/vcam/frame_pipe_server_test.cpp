// The receiver's end of the frame pipe under Wine: a real named pipe, this test as the client
// on a thread of its own, slots from a factory of in-memory keyed mutexes (Wine has no keyed
// mutex or shared handle on any texture).
#include "vcam/frame_pipe_server.h"

#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diagnostics/utf16.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/memory_keyed_mutex.h"

namespace velmo::windows {
namespace {

using test::eventually;
using vcam::Bytes;
using vcam::test::MemoryKeyedMutex;

// Slots of in-memory mutexes with real event handles standing in for the NT handles.
class MemorySlotFactory : public SlotFactory {
public:
    MemoryKeyedMutex* mutexes[3] = {};
    HANDLE handles[3] = {};
    int created = 0;
    int fail_at = -1;

    bool create(ID3D11Device*, SharedFrameSlot& slot, std::string& error) override {
        if (created == fail_at) {
            error = "CreateTexture2D(virtual camera NV12) failed (0x80070057)";
            return false;
        }
        auto mutex = std::make_unique<MemoryKeyedMutex>();
        mutexes[created] = mutex.get();
        slot.mutex = std::move(mutex);
        slot.handle.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        handles[created] = slot.handle.get();
        ++created;
        return true;
    }
};

// The media source's side, by hand.
class Client {
public:
    bool connect(const std::wstring& name) {
        for (int i = 0; i < 3000 && !pipe_; ++i) {
            pipe_.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
            if (!pipe_) Sleep(10);  // the instance is between clients
        }
        if (!pipe_) return false;
        DWORD mode = PIPE_READMODE_MESSAGE;
        return SetNamedPipeHandleState(pipe_.get(), &mode, nullptr, nullptr);
    }
    bool write(const Bytes& bytes) {
        DWORD written = 0;
        return WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    }
    // One message within the bound; nothing on time-out or a broken pipe.
    std::optional<Bytes> read(DWORD bound_ms = 10000) {
        const ULONGLONG until = GetTickCount64() + bound_ms;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) return std::nullopt;
            if (available > 0) break;
            if (GetTickCount64() > until) return std::nullopt;
            Sleep(5);
        }
        Bytes buffer(4096);
        DWORD read = 0;
        if (!ReadFile(pipe_.get(), buffer.data(), 4096, &read, nullptr)) return std::nullopt;
        buffer.resize(read);
        return buffer;
    }
    void close() { pipe_.reset(); }

private:
    UniqueHandle pipe_;
};

std::wstring unique_pipe_name() {
    static int counter = 0;
    return L"\\\\.\\pipe\\VelmoFramePipeTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter);
}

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
        ASSERT_TRUE(server->start_pipe_thread(10000, error)) << error;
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
    void attach(Client& client) {
        ASSERT_TRUE(client.connect(name));
        ASSERT_TRUE(client.write(vcam::encode(vcam::FramePipeHello{GetCurrentProcessId()})));
        const auto reply = client.read();
        ASSERT_TRUE(reply);
        const auto set = vcam::decode_texture_set(*reply);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->server_process_id, GetCurrentProcessId());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(set->handles[i], reinterpret_cast<std::uintptr_t>(factory->handles[i]));
        ASSERT_TRUE(client.write(vcam::encode(vcam::FramePipeAttachResult{0})));
        ASSERT_TRUE(eventually([&] { return server->client_attached(); }));
    }
    void publish(bool copy_ok = true) {
        server->publish_frame([copy_ok](ID3D11Texture2D*, std::string& error) {
            if (!copy_ok) error = "copy failed";
            return copy_ok;
        });
    }

    std::filesystem::path log_path;
    std::optional<StructuredLog> log;
    std::wstring name;
    MemorySlotFactory* factory = nullptr;
    std::unique_ptr<FramePipeServer> server;
    std::mutex status_mutex;
    std::string status_text;
    bool status_error = false;
};

TEST_F(FramePipeServerTest, HandshakeNoticesReportsAndReclaim) {
    Client client;
    attach(client);
    EXPECT_EQ(status(), (std::pair<std::string, bool>{"Active \u2014 camera client connected", false}));
    const auto connected = records("virtual_camera_frame_server_connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_NE(connected[0].find("\"pid\":\"" + std::to_string(GetCurrentProcessId()) + "\""),
              std::string::npos);

    publish();
    const auto notice_bytes = client.read();
    ASSERT_TRUE(notice_bytes);
    const auto notice = vcam::decode_frame_ready(*notice_bytes);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->sequence, 1u);
    EXPECT_EQ(factory->mutexes[notice->slot]->current_key(), vcam::kConsumerKey)
        << "released for reading first";
    EXPECT_EQ(server->published_total(), 1u);

    // Reports: 1st and 30th logged, a failing one always; placeholders counted.
    for (std::uint64_t s = 1; s <= 30; ++s) {
        ASSERT_TRUE(client.write(vcam::encode(vcam::FramePipeSampleReport{
            s, static_cast<std::int64_t>(s) * 333333, 0, vcam::kReportLiveFrame | vcam::kReportGpuCopy})));
    }
    ASSERT_TRUE(client.write(
        vcam::encode(vcam::FramePipeSampleReport{31, 0, static_cast<std::int32_t>(0x80004005), 0})));
    ASSERT_TRUE(eventually([&] { return server->delivered_total() == 31; }));
    EXPECT_EQ(server->placeholder_total(), 1u);
    EXPECT_EQ(status().first, "Active \u2014 delivering iPhone frames");
    const auto delivered = records("virtual_camera_sample_delivered");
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
    ASSERT_TRUE(eventually([&] { return server->published_total() == 2; }));
    client.close();
    ASSERT_TRUE(eventually([&] { return !server->client_attached(); }));
    ASSERT_TRUE(eventually([&] { return !records("virtual_camera_frame_server_disconnected").empty(); }));
    for (auto* m : factory->mutexes) EXPECT_EQ(m->current_key(), vcam::kProducerKey);
    EXPECT_EQ(status(), (std::pair<std::string, bool>{"Active \u2014 waiting for a camera client", false}));
    EXPECT_NE(records("virtual_camera_frame_server_disconnected")[0].find("\"clean\":\"false\""),
              std::string::npos);

    // The next client is served by the same instance, and hears of no stale notice.
    Client next;
    attach(next);
    EXPECT_FALSE(next.read(300)) << "no notice without a new frame";
}

TEST_F(FramePipeServerTest, BadHellosGetNoReplyAndTheNextClientIsServed) {
    Bytes short_hello = vcam::encode(vcam::FramePipeHello{GetCurrentProcessId()});
    short_hello.pop_back();
    for (const Bytes& hello : {short_hello, vcam::encode(vcam::FramePipeHello{GetCurrentProcessId() + 1})}) {
        Client client;
        ASSERT_TRUE(client.connect(name));
        ASSERT_TRUE(client.write(hello));
        EXPECT_FALSE(client.read(1000)) << "no texture set for a short hello or another process's id";
        client.close();
    }
    Client good;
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
        Client client;
        ASSERT_TRUE(client.connect(name));
        ASSERT_TRUE(client.write(vcam::encode(vcam::FramePipeHello{GetCurrentProcessId()})));
        ASSERT_TRUE(client.read());
        if (c.result) {
            ASSERT_TRUE(client.write(vcam::encode(vcam::FramePipeAttachResult{*c.result})));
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
    Client client;
    attach(client);
    ASSERT_TRUE(client.write(vcam::encode(vcam::FramePipeHello{1})));  // 12 bytes where a report belongs
    ASSERT_TRUE(eventually([&] { return !records("virtual_camera_sample_telemetry_invalid").empty(); }));
    ASSERT_TRUE(eventually([&] { return !server->client_attached(); }));
}

TEST_F(FramePipeServerTest, PublishDropsRatherThanWaits) {
    Client client;
    attach(client);
    for (auto* m : factory->mutexes) m->held = true;  // all three held elsewhere
    publish();
    EXPECT_EQ(server->dropped_total(), 1u);
    EXPECT_EQ(server->published_total(), 0u);
    for (auto* m : factory->mutexes) m->held = false;
    publish(false);
    EXPECT_EQ(server->dropped_total(), 2u);
    EXPECT_EQ(records("virtual_camera_frame_publish_failed").size(), 1u);
    for (auto* m : factory->mutexes)
        EXPECT_EQ(m->current_key(), vcam::kProducerKey) << "a failed copy gives it back";
}

TEST_F(FramePipeServerTest, StopReturnsFromEveryPlace) {
    // Attached, then never connected, listening, handshaking: each stop returns.
    Client client;
    attach(client);
    server->stop_pipe_thread();
    EXPECT_FALSE(server->client_attached());
    std::string error;
    for (int cycle = 0; cycle < 20; ++cycle) {
        ASSERT_TRUE(server->start_pipe_thread(10000, error)) << error;
        if (cycle % 2 == 1) {
            Client waiting;
            ASSERT_TRUE(waiting.connect(name));  // connected, no hello yet: the handshake wait
            server->stop_pipe_thread();
        } else {
            server->stop_pipe_thread();
        }
    }
    server->stop_pipe_thread();  // twice
}

TEST_F(FramePipeServerTest, ASecondPipeOfTheSameNameFailsToStart) {
    auto owned = std::make_unique<MemorySlotFactory>();
    FramePipeServer second(*log, nullptr, nullptr, std::move(owned), u16_from_wide(name));
    std::string error;
    EXPECT_FALSE(second.start_pipe_thread(10000, error));
    EXPECT_EQ(error.rfind("CreateNamedPipe for Camera Frame Server failed (Win32 231", 0), 0u) << error;
    EXPECT_EQ(records("virtual_camera_pipe_create_failed").size(), 1u);
}

TEST(FramePipeTextures, FailedSlotReleasesTheRing) {
    std::optional<StructuredLog> log;
    log.emplace(std::nullopt);
    auto owned = std::make_unique<MemorySlotFactory>();
    owned->fail_at = 2;
    FramePipeServer server(*log, nullptr, nullptr, std::move(owned), u"\\\\.\\pipe\\VelmoUnused");
    std::string error;
    EXPECT_FALSE(server.create_shared_textures(error));
    EXPECT_EQ(error, "CreateTexture2D(virtual camera NV12) failed (0x80070057)");
    EXPECT_EQ(server.slot_texture(0), nullptr);
    // A real Wine device refuses the shared NV12 texture at its first stage.
    auto device = test::make_wine_device();
    ASSERT_TRUE(device) << "a D3D11 device needs the display";
    FramePipeServer real(*log, device.Get(), nullptr);
    EXPECT_FALSE(real.create_shared_textures(error));
    EXPECT_EQ(error.rfind("CreateTexture2D(virtual camera NV12) failed (0x", 0), 0u) << error;
}

TEST(FramePipeGrant, LocalServiceMayDuplicateHandles) {
    std::optional<StructuredLog> log;
    log.emplace(std::nullopt);
    FramePipeServer server(*log, nullptr, nullptr, std::make_unique<MemorySlotFactory>(),
                           u"\\\\.\\pipe\\VelmoUnused");
    std::string error;
    ASSERT_TRUE(server.grant_frame_server_handle_access(error)) << error;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    BYTE sid[68] = {};
    DWORD sid_size = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalServiceSid, nullptr, sid, &sid_size));
    bool found = false;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&allowed->SidStart, sid) &&
            (allowed->Mask & PROCESS_DUP_HANDLE) != 0) {
            found = true;
        }
    }
    LocalFree(descriptor);
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velmo::windows
