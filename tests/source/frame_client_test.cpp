// The media source's end of the frame pipe under Wine, in one process: against the receiver's
// real FramePipeServer, and against a thread posing as a server to try the client's checks.
// Slots are shared-memory sections with a keyed mutex over them; handles really are duplicated.
#include "source/frame_client.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <shellapi.h>

#include "diagnostics/utf16.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_media_foundation.h"
#include "tests/fakes/frame_pipe_client.h"
#include "tests/fakes/log_lines.h"
#include "tests/fakes/section_keyed_mutex.h"
#include "vcam/frame_pipe_server.h"

namespace velmo::windows {
namespace {

using source::FrameClient;
using test::eventually;
using test::SectionKeyedMutex;
using test::SectionSlotFactory;
using test::SectionTextureOpener;
using pipe::Bytes;

// The positive paths wait long for the receiver's reply: a loaded machine is no hostile server.
constexpr std::uint32_t kPatientReplyMs = 20000;

// The process id keeps parallel runs of this program apart, the counter the tests within one run.
// The child process does not call this; it is given its parent's name.
std::wstring unique_pipe_name() {
    static int counter = 0;
    return L"\\\\.\\pipe\\VelmoFrameClientTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter);
}

// A start's pipe as the receiver names it, and what the client is handed for it.
std::wstring start_pipe(const std::wstring& base, const pipe::PipeToken& token) {
    return wide_from_u16(pipe::token_pipe_name(u16_from_wide(base), token));
}
pipe::TokenFound handed(const pipe::PipeToken& token) {
    return {pipe::TokenRoute::camera_attributes, token};
}

// GetHandleInformation fails for a value that is not an open handle. Windows may give a closed
// value to a later handle, so false does not prove that the original one was left open.
bool handle_closed(HANDLE handle) {
    DWORD flags = 0;
    return !GetHandleInformation(handle, &flags);
}

class FrameClientTest : public testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        log_path = std::filesystem::temp_directory_path() /
                   ("velmo-frame-client-" + std::to_string(++counter) + ".jsonl");
        std::filesystem::remove(log_path);
        log.emplace(log_path);
        name = unique_pipe_name();
        auto slots_owned = std::make_unique<SectionSlotFactory>();
        slots = slots_owned.get();
        server = std::make_unique<FramePipeServer>(
            *log, nullptr,
            [this](const std::string& text, bool) {
                std::lock_guard lock(status_mutex);
                status_text = text;
            },
            std::move(slots_owned), u16_from_wide(name));
        std::string error;
        ASSERT_TRUE(server->create_shared_textures(error)) << error;
        ASSERT_TRUE(server->start_pipe_thread(10000, token, error)) << error;
        auto opener_owned = std::make_unique<SectionTextureOpener>();
        opener = opener_owned.get();
        client = std::make_unique<FrameClient>(
            std::move(opener_owned), u16_from_wide(name), [this] { return now_ms; }, kPatientReplyMs,
            pipe::TokenFound{pipe::TokenRoute::camera_attributes, token});
        device_a = test::make_fake<test::FakeDevice>(nullptr, nullptr);
        device_b = test::make_fake<test::FakeDevice>(nullptr, nullptr);
    }
    void TearDown() override {
        client.reset();
        server.reset();
    }
    std::size_t count(const std::string& event) const { return test::log_lines(log_path, event).size(); }
    std::string status() {
        std::lock_guard lock(status_mutex);
        return status_text;
    }

    std::filesystem::path log_path;
    std::optional<StructuredLog> log;
    std::wstring name;  // the fixed name
    const pipe::PipeToken token = test::test_token();
    SectionSlotFactory* slots = nullptr;
    std::unique_ptr<FramePipeServer> server;
    SectionTextureOpener* opener = nullptr;
    std::unique_ptr<FrameClient> client;
    std::uint64_t now_ms = 1'000'000;
    test::ComPtr<test::FakeDevice> device_a, device_b;
    std::mutex status_mutex;
    std::string status_text;
};

TEST_F(FrameClientTest, TakesTheNewestSlotAndReports) {
    std::uint32_t slot = 99;
    // The first call also makes the connection. 1 stands for "no new frame", 0 for a slot taken.
    EXPECT_EQ(client->take_latest_frame(device_a.Get(), slot), 1) << "connected, nothing announced yet";
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(eventually([&] { return server->client_attached(); }));
    ASSERT_EQ(opener->duplicates.size(), 3u);
    EXPECT_EQ(opener->previous_left_open, 0) << "each duplicate is closed after its open";

    server->publish_frame([](const windows::SlotTextures&, std::uint32_t, std::string&) { return true; });
    // The notice crosses the pipe from another thread, so the client may need several tries before
    // it sees it.
    ASSERT_TRUE(eventually([&] { return client->take_latest_frame(device_a.Get(), slot) == 0; }));
    ASSERT_LT(slot, 3u);
    // Taking the slot leaves its key at the consumer's value; the key passes to the producer with
    // the release below, after which the server may write the slot again.
    EXPECT_EQ(slots->slots[slot]->key(), pipe::kConsumerKey);
    EXPECT_EQ(client->mutex(slot)->release(pipe::kProducerKey), 0) << "the client held it";
    EXPECT_EQ(slots->slots[slot]->key(), pipe::kProducerKey);

    client->send_sample_report(1, 333333, 0, pipe::kReportLiveFrame);
    ASSERT_TRUE(eventually([&] { return server->delivered_total() == 1; }));

    // A client on another device hands its textures over to a new handshake.
    ASSERT_TRUE(eventually([&] {
        now_ms += 1000;  // each failed attempt waits its second
        client->take_latest_frame(device_b.Get(), slot);
        // The log already holds the line of the first connection, so the second handshake makes
        // two.
        return count("virtual_camera_frame_server_connected") == 2;
    }));
    // Two handshakes with three slots each.
    EXPECT_EQ(opener->duplicates.size(), 6u);
}

// Time stands still at 1000000 through the connection and its loss. At 1000500 the call returns
// without an attempt, at 1001000 it makes one, and allow_connect_now() then permits another
// although the clock has not moved.
TEST_F(FrameClientTest, RetriesNoSoonerThanASecondUnlessStopped) {
    std::uint32_t slot = 0;
    client->take_latest_frame(device_a.Get(), slot);
    ASSERT_TRUE(client->connected());
    server->stop_pipe_thread();  // the receiver's camera stops
    EXPECT_EQ(client->take_latest_frame(device_a.Get(), slot), 1);
    EXPECT_FALSE(client->connected()) << "a failed peek disconnects";
    // Taken after the disconnecting call, so whatever that call tried is not counted below.
    const std::uint64_t attempts = client->connect_attempts();
    now_ms += 500;
    EXPECT_EQ(client->take_latest_frame(device_a.Get(), slot), 1);
    EXPECT_EQ(client->connect_attempts(), attempts) << "too soon";
    now_ms += 500;
    EXPECT_EQ(client->take_latest_frame(device_a.Get(), slot), 1);
    EXPECT_EQ(client->connect_attempts(), attempts + 1);
    client->allow_connect_now();
    EXPECT_EQ(client->take_latest_frame(device_a.Get(), slot), 1);
    EXPECT_EQ(client->connect_attempts(), attempts + 2) << "at once after a stop";
}

// The receiver's camera stops and starts again on the same pipe: the media source comes back.
TEST_F(FrameClientTest, ReconnectsToARestartedReceiver) {
    std::uint32_t slot = 0;
    client->take_latest_frame(device_a.Get(), slot);
    ASSERT_TRUE(client->connected());
    server.reset();  // the receiver closes
    EXPECT_EQ(client->take_latest_frame(device_a.Get(), slot), 1);
    ASSERT_FALSE(client->connected());
    server = std::make_unique<FramePipeServer>(*log, nullptr, nullptr, std::make_unique<SectionSlotFactory>(),
                                               u16_from_wide(name));
    std::string error;
    ASSERT_TRUE(server->create_shared_textures(error)) << error;
    ASSERT_TRUE(server->start_pipe_thread(10000, token, error)) << error;
    ASSERT_TRUE(eventually([&] {
        now_ms += 1000;
        client->take_latest_frame(device_a.Get(), slot);
        return client->connected();
    }));
    ASSERT_TRUE(eventually([&] { return server->client_attached(); }));
}

// The client opens the slots in order, stops at the first failure and sends that HRESULT as its
// attach result; the server turns it into a log record and the status text.
TEST_F(FrameClientTest, AFailingOpenSendsItsCode) {
    opener->fail_slot = 1;
    EXPECT_FALSE(client->connect(device_a.Get()));
    ASSERT_TRUE(eventually([&] { return count("virtual_camera_frame_delivery_failed") >= 1; }));
    EXPECT_EQ(status(),
              "Frame Server could not open the shared NV12 D3D11 textures (0x80070005). Check GPU "
              "adapter/driver and "
              "process access.");
    ASSERT_EQ(opener->duplicates.size(), 2u) << "slot 0 opened, slot 1 failed, slot 2 never tried";
    EXPECT_EQ(opener->previous_left_open, 0);
    // Slot 0's duplicate was closed after its open, so Windows may reuse its value for slot 1.
    // Equal values therefore show that the first was closed before the second was made.
    EXPECT_TRUE(handle_closed(opener->duplicates.back()) ||
                opener->duplicates.back() == opener->duplicates.front())
        << "the failing slot's duplicate is closed too";
}

// One field off at a time from the announced 1920x1080 NV12, one mip level, one slice.
TEST_F(FrameClientTest, ATextureOfAnotherSizeIsNotUsed) {
    const auto device = test::make_wine_device();
    ASSERT_TRUE(device) << "a D3D11 device needs the display";
    const D3D11_TEXTURE2D_DESC announced = test::texture_description(1920, 1080, DXGI_FORMAT_NV12);
    const struct {
        const char* name;
        void (*alter)(D3D11_TEXTURE2D_DESC&);
    } cases[] = {
        {"width", [](D3D11_TEXTURE2D_DESC& d) { d.Width = 1280; }},
        {"height", [](D3D11_TEXTURE2D_DESC& d) { d.Height = 720; }},
        {"format", [](D3D11_TEXTURE2D_DESC& d) { d.Format = DXGI_FORMAT_B8G8R8A8_UNORM; }},
        {"two mip levels", [](D3D11_TEXTURE2D_DESC& d) { d.MipLevels = 2; }},
        {"two array slices", [](D3D11_TEXTURE2D_DESC& d) { d.ArraySize = 2; }},
    };
    opener->make_textures = true;
    std::size_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opener->described = announced;
        c.alter(opener->described);
        {
            std::lock_guard lock(status_mutex);
            status_text.clear();
        }
        EXPECT_FALSE(client->connect(device.Get()));
        ++failures;
        ASSERT_TRUE(eventually([&] { return count("virtual_camera_frame_delivery_failed") >= failures; }));
        EXPECT_EQ(status(),
                  "Frame Server could not open the shared NV12 D3D11 textures (0x8007000D). Check GPU "
                  "adapter/driver and process access.");
        EXPECT_FALSE(client->connected());
    }
}

// Another camera's source, with its own token or none: it never reaches this start's pipe.
TEST_F(FrameClientTest, ASourceOfAnotherCameraGetsNothing) {
    FrameClient other(std::make_unique<SectionTextureOpener>(), u16_from_wide(name), nullptr, kPatientReplyMs,
                      pipe::TokenFound{pipe::TokenRoute::camera_attributes, test::test_token(7)});
    EXPECT_FALSE(other.connect(device_a.Get())) << "no pipe has its token's name";
    std::uint32_t slot = 0;
    client->take_latest_frame(device_a.Get(), slot);
    ASSERT_TRUE(client->connected()) << "this camera's own source";
    ASSERT_TRUE(eventually([&] { return server->client_attached(); }));
    EXPECT_EQ(count("virtual_camera_pipe_token_route"), 1u);
    EXPECT_NE(test::log_text(log_path).find(R"("route":"camera_attributes")"), std::string::npos);
    client->disconnect();
    ASSERT_TRUE(eventually([&] { return !server->client_attached(); }));
    // A source that found no token has no pipe to go to: it never says a word to the receiver.
    FrameClient tokenless(std::make_unique<SectionTextureOpener>(), u16_from_wide(name), nullptr, kPatientReplyMs);
    EXPECT_FALSE(tokenless.connect(device_a.Get()));
    EXPECT_EQ(tokenless.connect_attempts(), 0u);
    EXPECT_EQ(count("virtual_camera_pipe_hello_refused"), 0u);
}

// Whoever holds a name chooses its default wait: a busy squatter must not hold the client (and
// with it Frame Server's request) for the ten minutes it asks.
TEST(FrameClientChecks, ABusySquatterCannotHoldTheClient) {
    const std::wstring base = unique_pipe_name();
    const pipe::PipeToken token = test::test_token(5);
    // The name is no secret: anyone may take it before the receiver does.
    const std::wstring name = start_pipe(base, token);
    UniqueHandle squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096,
                                           600000, nullptr));
    ASSERT_TRUE(squatter);
    UniqueHandle occupant(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(occupant) << "the squatter's one instance is taken";
    auto opener_owned = std::make_unique<SectionTextureOpener>();
    SectionTextureOpener* opener = opener_owned.get();
    FrameClient client(std::move(opener_owned), u16_from_wide(base), nullptr, source::kReplyWaitMs, handed(token));
    auto device = test::make_fake<test::FakeDevice>(nullptr, nullptr);
    // The client's own wait is half a second; a bound far above it (and far below the test's
    // time-out) tells that wait from the squatter's ten minutes on any machine.
    std::atomic<bool> returned{false};
    bool connected = true;
    std::thread attempt([&] {
        connected = client.connect(device.Get());
        returned = true;
    });
    const bool in_time = eventually([&] { return returned.load(); }, 90000);
    if (!in_time) {  // let the held wait go, so the test ends with its failure
        occupant.reset();
        squatter.reset();
    }
    attempt.join();
    EXPECT_TRUE(in_time) << "connect waited on the squatter's own default wait";
    EXPECT_FALSE(connected);
    EXPECT_TRUE(opener->duplicates.empty());
}

// The receiver here, the media source in a child process (this program again): the keys and
// the handles really cross a process boundary.
TEST_F(FrameClientTest, AcrossTwoProcesses) {
    wchar_t self[MAX_PATH * 2] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --client-child \"" + name + L"\" " +
                          wide_from_u16(pipe::token_text(token));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    UniqueHandle process(info.hProcess), thread(info.hThread);
    // Frames until the child has taken one and said so.
    ASSERT_TRUE(eventually([&] {
        server->publish_frame([](const windows::SlotTextures&, std::uint32_t, std::string&) { return true; });
        return server->delivered_total() >= 1 || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
    }));
    EXPECT_GE(server->delivered_total(), 1u);
    server->stop_pipe_thread();  // the child sees the receiver go and ends
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
    EXPECT_NE(test::log_text(log_path).find("\"pid\":\"" + std::to_string(info.dwProcessId) + "\""),
              std::string::npos)
        << "the verified id is the child's";
}

// A thread that plays the receiver's side by hand.
class PosingServer {
public:
    // One pipe instance in message mode, so each ReadFile returns one whole message. The three
    // sections are 8 bytes each, the size of the keyed mutex's word, and start zeroed, which
    // leaves the slots unreadable until make_readable().
    explicit PosingServer(const std::wstring& name)
        : pipe_(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0,
                                 nullptr)) {
        for (auto& section : sections_) {
            section.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, nullptr));
        }
    }
    // Serves one client: reads the hello, sends `reply` (nothing when empty), then reads what
    // comes back (the attach result, or nothing when the client hung up) and sends `after`.
    void serve(std::function<Bytes(const pipe::FramePipeTextureSet&)> make_reply,
               std::vector<Bytes> after = {}) {
        // Captures copies, as the thread goes on after serve() has returned and its arguments are
        // gone.
        thread_ = std::thread([this, make_reply, after] {
            // A client that connects before this call makes it fail with ERROR_PIPE_CONNECTED,
            // which still means connected.
            if (!ConnectNamedPipe(pipe_.get(), nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
            Bytes buffer(4096);
            DWORD read = 0;
            if (!ReadFile(pipe_.get(), buffer.data(), 4096, &read, nullptr)) return;
            pipe::FramePipeTextureSet set;
            // Client and server share this process, so its own id is the truthful one and the
            // section handles can be duplicated from it.
            set.server_process_id = GetCurrentProcessId();
            for (int i = 0; i < 3; ++i) set.handles[i] = reinterpret_cast<std::uintptr_t>(sections_[i].get());
            const Bytes reply = make_reply(set);
            if (reply.empty()) {
                Sleep(1000);  // silent: longer than the client waits
                return;
            }
            DWORD written = 0;
            WriteFile(pipe_.get(), reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
            // Waits until the client writes or hangs up. In the second case the read fails and
            // `attach` stays empty.
            if (ReadFile(pipe_.get(), buffer.data(), 4096, &read, nullptr)) {
                buffer.resize(read);
                attach = buffer;
            }
            for (const Bytes& message : after)
                WriteFile(pipe_.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
            // Set last: a test that has seen it may read `attach` while the thread object is still
            // unjoined. The early returns above leave it false.
            done = true;
        });
    }
    ~PosingServer() { join(); }
    void join() {
        // Lets a test join early and the destructor call it again; destroying a thread that is
        // still joinable would end the program.
        if (thread_.joinable()) thread_.join();
    }
    // Lets slot i be read: key 1, nobody holding it.
    void make_readable(int i) {
        auto* word = static_cast<LONG64*>(MapViewOfFile(sections_[i].get(), FILE_MAP_ALL_ACCESS, 0, 0, 8));
        *word = 1;
        UnmapViewOfFile(word);
    }
    std::optional<Bytes> attach;
    std::atomic<bool> done{false};

private:
    UniqueHandle pipe_;
    UniqueHandle sections_[3];
    std::thread thread_;
};

TEST(FrameClientChecks, RepliesThatAreNotTheReceiversGetNoAttachResult) {
    const struct {
        const char* name;
        std::function<Bytes(pipe::FramePipeTextureSet)> reply;
    } cases[] = {
        {"width 1280",
         [](pipe::FramePipeTextureSet s) {
             s.width = 1280;
             return pipe::encode(s);
         }},
        {"another process's id",
         [](pipe::FramePipeTextureSet s) {
             s.server_process_id += 1;
             return pipe::encode(s);
         }},
        {"no reply at all", [](pipe::FramePipeTextureSet) { return Bytes{}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring base = unique_pipe_name();
        const pipe::PipeToken token = test::test_token(4);
        PosingServer server(start_pipe(base, token));
        server.serve(c.reply);
        auto opener_owned = std::make_unique<SectionTextureOpener>();
        SectionTextureOpener* opener = opener_owned.get();
        FrameClient client(std::move(opener_owned), u16_from_wide(base), nullptr, source::kReplyWaitMs, handed(token));
        auto device = test::make_fake<test::FakeDevice>(nullptr, nullptr);
        EXPECT_FALSE(client.connect(device.Get()));
        EXPECT_TRUE(opener->duplicates.empty()) << "nothing is duplicated";
        client.disconnect();
        server.join();
        EXPECT_FALSE(server.attach.has_value()) << "the client hung up without an attach result";
    }
}

TEST(FrameClientChecks, MalformedNoticesAreIgnored) {
    const std::wstring base = unique_pipe_name();
    const pipe::PipeToken token = test::test_token(4);
    PosingServer server(start_pipe(base, token));
    server.make_readable(2);
    Bytes broken = pipe::encode(pipe::FramePipeFrameReady{1, 0, 1, 0});
    broken[4] = 7;  // version 7
    server.serve([](const pipe::FramePipeTextureSet& s) { return pipe::encode(s); },
                 {broken, pipe::encode(pipe::FramePipeFrameReady{2, 0, 3, 0}),
                  pipe::encode(pipe::FramePipeFrameReady{3, 0, 2, 0})});
    FrameClient client(std::make_unique<SectionTextureOpener>(), u16_from_wide(base), nullptr, kPatientReplyMs,
                       handed(token));
    auto device = test::make_fake<test::FakeDevice>(nullptr, nullptr);
    ASSERT_TRUE(client.connect(device.Get()));
    ASSERT_TRUE(eventually([&] { return server.done.load(); }));
    ASSERT_TRUE(server.attach.has_value());
    const auto attach = pipe::decode_attach_result(*server.attach);
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->result, 0);
    std::uint32_t slot = 9;
    ASSERT_TRUE(eventually([&] { return client.take_latest_frame(device.Get(), slot) == 0; }));
    EXPECT_EQ(slot, 2u) << "only the valid notice counts";
}

}  // namespace
}  // namespace velmo::windows

// The child of AcrossTwoProcesses: take a frame, report it, stay until the receiver goes.
static int run_client_child(const wchar_t* pipe_name, const wchar_t* token_text) {
    using namespace velmo;
    const auto token = pipe::parse_token(windows::u16_from_wide(token_text));
    if (!token) return 3;
    source::FrameClient client(std::make_unique<windows::test::SectionTextureOpener>(),
                               windows::u16_from_wide(pipe_name), nullptr, windows::kPatientReplyMs,
                               pipe::TokenFound{pipe::TokenRoute::camera_attributes, *token});
    auto device = windows::test::make_fake<windows::test::FakeDevice>(nullptr, nullptr);
    bool reported = false;
    const ULONGLONG until = GetTickCount64() + 60000;
    while (GetTickCount64() < until) {
        std::uint32_t slot = 0;
        if (client.take_latest_frame(device.Get(), slot) == 0 && !reported) {
            client.mutex(slot)->release(pipe::kProducerKey);
            client.send_sample_report(1, 333333, 0, pipe::kReportLiveFrame);
            reported = true;
        }
        if (reported && !client.connected()) return 0;
        client.allow_connect_now();
        Sleep(10);
    }
    return 2;
}

int main(int argc, char** argv) {
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv != nullptr && wargc == 4 && std::wstring(wargv[1]) == L"--client-child") {
        return run_client_child(wargv[2], wargv[3]);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
