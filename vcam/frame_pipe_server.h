// The receiver's end of the frame pipe: the three shared NV12 textures with their keyed mutexes
// and NT handles, the pipe thread that serves one media-source client at a time, and the
// publisher's slot protocol. The virtual camera controller owns one and drives its lifetime.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "diagnostics/repeat_limiter.h"
#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"
#include "diagnostics/utf16.h"
#include "pipe/frame_pipe_protocol.h"
#include "pipe/frame_pipe_token.h"
#include "pipe/slot_protocol.h"

namespace velmo::windows {

class PipeChannel;  // the pipe thread's overlapped I/O

// One slot of the ring: the texture (for the publisher's copy), its keyed mutex and the NT
// handle the media source duplicates.
struct SharedFrameSlot {
    Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;
    std::unique_ptr<pipe::SlotMutex> mutex;
    UniqueHandle handle;
};

// How a slot is made: the D3D11 calls in production (shared keyed-mutex NV12 texture, its
// IDXGIKeyedMutex, IDXGIResource1::CreateSharedHandle), a stand-in in tests.
class SlotFactory {
public:
    virtual ~SlotFactory() = default;
    virtual bool create(ID3D11Device* device, SharedFrameSlot& slot, std::string& error) = 0;
};
std::unique_ptr<SlotFactory> d3d11_slot_factory();

// The slots' textures in slot order, for the publisher's copy.
using SlotTextures = std::array<ID3D11Texture2D*, pipe::kSlotCount>;
// One copy into the slot's texture; false with its error text drops the frame.
using SlotCopy = std::function<bool(const SlotTextures& textures, std::uint32_t slot, std::string& error)>;

// Status texts for the controller (set_status_detail): the text and whether it is an error.
using StatusSink = std::function<void(const std::string& text, bool error)>;

// Who a pipe client is: its program's file name ("" when unreadable) and whether it is the
// FrameServer service's process ("true", "false", or "unknown" when the service cannot be asked).
struct ClientIdentity {
    std::string image;
    std::string frame_server = "unknown";
};
ClientIdentity frame_pipe_client_identity(DWORD pid);

inline constexpr std::uint32_t kHelloWaitMs = 2000;
inline constexpr std::uint32_t kAttachWaitMs = 5000;

class FramePipeServer {
public:
    FramePipeServer(StructuredLog& log, ID3D11Device* device, StatusSink status,
                    std::unique_ptr<SlotFactory> factory = nullptr,
                    std::u16string pipe_name = std::u16string(pipe::kFramePipeName));
    FramePipeServer(const FramePipeServer&) = delete;
    FramePipeServer& operator=(const FramePipeServer&) = delete;
    ~FramePipeServer();

    // Lets LocalService (Camera Frame Server) duplicate handles out of this process while the
    // camera runs. Revoke puts back the process's DACL as it was before the first grant; a
    // grant already held is not taken twice.
    bool grant_frame_server_handle_access(std::string& error);
    void revoke_frame_server_handle_access();
    // The three slots; nothing to do when they exist. On failure the ring is released.
    bool create_shared_textures(std::string& error);
    // before runs first under the same lock: what refers to the textures (the publisher's
    // processor views) goes before them, and never while a copy runs.
    void release_shared_textures(const std::function<void()>& before = {});

    // Starts the pipe thread and waits up to wait_ms for its pipe; false with the thread's error,
    // or the time-out text (the thread is then stopped again). The pipe is named after the
    // token's first half and serves only hellos that carry its secret second half.
    bool start_pipe_thread(std::uint32_t wait_ms, const pipe::PipeToken& token, std::string& error);
    std::u16string per_start_pipe_name() const { return u16_from_wide(per_start_name_); }
    // Ends the pipe thread wherever it waits (every wait is overlapped I/O woken by the wake
    // event), then forgets the client; safe when not running.
    void stop_pipe_thread();
    // client_attached cleared, the unsent notice dropped.
    void clear_attachment();

    // Publisher (decoder thread), after the caller checked that the camera is active and a
    // client attached: choose a slot, copy into it, release it for reading, announce it.
    void publish_frame(const SlotCopy& copy);

    bool client_attached() const { return client_attached_; }
    std::uint64_t published_total() const { return published_total_; }
    std::uint64_t dropped_total() const { return dropped_total_; }
    std::uint64_t delivered_total() const { return delivered_total_; }
    std::uint64_t placeholder_total() const { return placeholder_total_; }
    void reset_counters();
    ID3D11Texture2D* slot_texture(std::uint32_t index) const;

private:
    struct Listener;
    void run_pipe_server();
    bool wait_for_client(Listener& listener);
    bool serve_frame_client(PipeChannel& channel, HANDLE pipe);
    enum class Handshake { attached, failed, stopped };
    Handshake attach_client(PipeChannel& channel, HANDLE pipe);
    bool exchange_with_client(PipeChannel& channel);
    void end_conversation(bool clean);
    void handle_report(const pipe::FramePipeSampleReport& report);
    void wake_pipe_thread() { SetEvent(wake_.get()); }
    pipe::SlotRing ring_locked() const;
    void report_pipe_error(const std::string& text);

    StructuredLog& log_;
    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    StatusSink status_;
    std::unique_ptr<SlotFactory> factory_;
    const std::wstring pipe_name_;  // the base of each start's name
    // Set by start_pipe_thread before the thread starts; the pipe thread's afterwards.
    pipe::PipeToken token_{};
    std::wstring per_start_name_;
    RepeatLimiter refusals_;  // pipe thread only

    // Lock order: ring mutex, then frame mutex.
    mutable std::mutex ring_mutex_;  // the slots, against publish while they are released
    std::array<SharedFrameSlot, pipe::kSlotCount> slots_;  // guarded by ring_mutex_
    std::mutex frame_mutex_;
    pipe::FrameMailbox mailbox_;  // guarded by frame_mutex_
    // Auto-reset: set after a notice is posted and by stop; the pipe thread waits on it beside
    // its I/O, so no other thread ever cancels the pipe thread's calls.
    const UniqueHandle wake_;

    std::atomic<bool> stop_requested_{true};
    std::atomic<bool> client_attached_{false};
    std::mutex pipe_mutex_;
    std::condition_variable pipe_condition_;  // with pipe_mutex_
    bool pipe_ready_ = false;                 // guarded by pipe_mutex_
    std::string pipe_error_;                  // guarded by pipe_mutex_
    std::thread pipe_thread_;

    // The process's security descriptor read before the grant, and its DACL; empty while no
    // grant is held. The lifecycle's worker (or the UI thread when the window closes) only.
    UniqueLocalMemory<> descriptor_before_grant_;
    PACL dacl_before_grant_ = nullptr;

    RepeatLimiter publish_failures_;  // publisher only
    RepeatLimiter report_failures_;   // pipe thread only
    std::atomic<std::uint32_t> next_slot_{0};
    std::atomic<std::uint64_t> frame_sequence_{0};
    std::atomic<std::uint64_t> published_total_{0}, dropped_total_{0}, delivered_total_{0},
        placeholder_total_{0};
};

}  // namespace velmo::windows
