// The frame pipe without the media source and without keyed mutexes (Wine has neither shared
// handles nor keyed mutexes on textures): slots of in-memory mutexes and the client's side of
// the conversation, by hand.
#pragma once

#include <windows.h>

#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "diagnostics/unique_handle.h"
#include "tests/fakes/memory_keyed_mutex.h"
#include "vcam/frame_pipe_server.h"

namespace velmo::windows::test {

using Microsoft::WRL::ComPtr;
using pipe::Bytes;

// Slots of in-memory mutexes with real event handles standing in for the NT handles, and
// the textures make_texture gives (none without it). The last ring made is recorded, and how
// many of its mutexes still exist (a slot released while a copy into it runs shows here).
class MemorySlotFactory : public SlotFactory {
public:
    struct CountedMutex : pipe::test::MemoryKeyedMutex {
        explicit CountedMutex(std::shared_ptr<std::atomic<int>> count) : live(std::move(count)) { ++*live; }
        ~CountedMutex() override { --*live; }
        std::shared_ptr<std::atomic<int>> live;
    };
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
    pipe::test::MemoryKeyedMutex* mutexes[3] = {};
    HANDLE handles[3] = {};
    int created = 0;
    int fail_at = -1;
    std::function<ComPtr<ID3D11Texture2D>()> make_texture;

    bool create(ID3D11Device*, SharedFrameSlot& slot, std::string& error) override {
        if (created == fail_at) {
            error = "CreateTexture2D(virtual camera NV12) failed (0x80070057)";
            return false;
        }
        auto mutex = std::make_unique<CountedMutex>(live);
        mutexes[created % 3] = mutex.get();
        slot.mutex = std::move(mutex);
        slot.handle.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        handles[created % 3] = slot.handle.get();
        if (make_texture) slot.texture = make_texture();
        ++created;
        return true;
    }
};

// The media source's side of the pipe, by hand.
class FramePipeClient {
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
    // Hello (with the token, when one is given), texture set, attach result 0: the texture set,
    // or nothing when a step failed.
    std::optional<pipe::FramePipeTextureSet> attach(const std::wstring& name,
                                                    const std::optional<pipe::PipeToken>& token = std::nullopt) {
        if (!connect(name) || !write(hello(token))) return {};
        const auto reply = read();
        const auto set = reply ? pipe::decode_texture_set(*reply) : std::nullopt;
        if (!set || !write(pipe::encode(pipe::FramePipeAttachResult{0}))) return {};
        return set;
    }
    void close() { pipe_.reset(); }
    // This process's hello: with a token's secret as if it came with the camera's attributes.
    static Bytes hello(const std::optional<pipe::PipeToken>& token) {
        return hello_with(token ? pipe::token_secret(*token) : pipe::TokenSecret{},
                          token ? pipe::TokenRoute::camera_attributes : pipe::TokenRoute::none);
    }
    // A hello that says whatever secret it is given (another user's guess at ours).
    static Bytes hello_with(const pipe::TokenSecret& secret,
                            pipe::TokenRoute route = pipe::TokenRoute::camera_attributes) {
        return pipe::encode(pipe::FramePipeHello{GetCurrentProcessId(), route, secret});
    }

private:
    UniqueHandle pipe_;
};

// A token of the tests' own, different for each seed.
inline pipe::PipeToken test_token(std::uint8_t seed = 1) {
    pipe::PipeToken token{};
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return token;
}

// What any user of the machine can read: the names in \\.\pipe\ (full names). Empty under Wine,
// which cannot list pipes (ERROR_BAD_DEV_TYPE): a test then takes the name it knows.
inline std::vector<std::wstring> listed_pipes() {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(L"\\\\.\\pipe\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.push_back(std::wstring(L"\\\\.\\pipe\\") + found.cFileName);
    while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

inline std::wstring unique_pipe_name() {
    static int counter = 0;
    return L"\\\\.\\pipe\\VelmoFramePipeTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter);
}

}  // namespace velmo::windows::test
