// The media source's end of the frame pipe: connects to the receiver, opens the three shared
// textures on the device its samples live on, takes the newest announced slot and reports each
// delivered sample. Runs under the media stream's lock; takes none of its own.
#pragma once

#include <d3d11_1.h>
#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "diagnostics/unique_handle.h"
#include "pipe/frame_pipe_protocol.h"
#include "pipe/frame_pipe_token.h"
#include "pipe/slot_protocol.h"

namespace velmo::source {

using windows::UniqueHandle;

// Opens one duplicated shared handle on a device: the texture and its keyed mutex
// (ID3D11Device1::OpenSharedResource1, IDXGIKeyedMutex in production). The caller closes the
// duplicate afterwards.
class TextureOpener {
public:
    virtual ~TextureOpener() = default;
    virtual HRESULT open(ID3D11Device* device, HANDLE duplicate,
                         Microsoft::WRL::ComPtr<ID3D11Texture2D>& texture,
                         std::unique_ptr<pipe::SlotMutex>& mutex) = 0;
};
std::unique_ptr<TextureOpener> d3d11_texture_opener();

// How long the client waits for the receiver's reply before it gives up (Frame Server's
// requests wait behind it).
inline constexpr std::uint32_t kReplyWaitMs = 250;
// How long the client waits for a busy pipe: never the server's own default, which whoever
// created the name chose.
inline constexpr std::uint32_t kPipeWaitMs = 500;
inline constexpr std::uint64_t kReconnectDelayMs = 1000;

class FrameClient {
public:
    // reply_wait_ms: how long connect waits for the receiver's reply (tests on a loaded machine
    // lengthen it).
    // token: what the camera was handed; the client goes to that start's own pipe and says its
    // secret there. Without one there is no pipe to go to: connect always fails, and the
    // stream shows placeholders.
    explicit FrameClient(std::unique_ptr<TextureOpener> opener = nullptr,
                         std::u16string fixed_pipe_name = std::u16string(pipe::kFramePipeName),
                         std::function<std::uint64_t()> tick_ms = nullptr,
                         std::uint32_t reply_wait_ms = kReplyWaitMs, pipe::TokenFound token = {});
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;
    ~FrameClient() { disconnect(); }

    // Connected with the textures open on this device (a different device means a new handshake).
    bool connect(ID3D11Device* device);
    // 0 with the slot when the newest announced slot was acquired for reading (the caller copies
    // and releases it with key 0), 1 when there is nothing new.
    int take_latest_frame(ID3D11Device* device, std::uint32_t& slot);
    void disconnect();
    void send_sample_report(std::uint64_t sequence, std::int64_t sample_time, std::int32_t result,
                            std::uint32_t flags);

    bool connected() const { return static_cast<bool>(pipe_); }
    std::uint64_t next_connect_tick() const { return next_connect_tick_; }
    // Stop and shutdown of the stream allow the next attempt at once.
    void allow_connect_now() { next_connect_tick_ = 0; }
    ID3D11Texture2D* texture(std::uint32_t slot) const {
        return slot < pipe::kSlotCount ? textures_[slot].Get() : nullptr;
    }
    pipe::SlotMutex* mutex(std::uint32_t slot) const {
        return slot < pipe::kSlotCount ? mutexes_[slot].get() : nullptr;
    }
    std::uint64_t connect_attempts() const { return connect_attempts_; }

private:
    void release_textures();
    void close_pipe();

    std::unique_ptr<TextureOpener> opener_;
    const pipe::TokenFound token_;
    const std::wstring pipe_name_;
    std::function<std::uint64_t()> tick_ms_;
    const std::uint32_t reply_wait_ms_;
    UniqueHandle pipe_;
    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    std::array<Microsoft::WRL::ComPtr<ID3D11Texture2D>, pipe::kSlotCount> textures_;
    std::array<std::unique_ptr<pipe::SlotMutex>, pipe::kSlotCount> mutexes_;
    std::uint64_t next_connect_tick_ = 0;
    std::uint64_t connect_attempts_ = 0;
};

}  // namespace velmo::source
