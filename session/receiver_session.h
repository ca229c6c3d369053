// The receiver's engine room: the connection to the phone through the USB tunnel, the receiver
// core with its bounded decode queue, clock synchronisation and the status the window shows.
// Two threads of its own: the connection thread runs the connection loop, the decoder thread
// drains the decode queue into the decoder.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/decode_queue.h"
#include "core/pc_clock.h"
#include "core/receiver_core.h"
#include "decoder/decoded_frame.h"
#include "decoder/transform_source.h"
#include "decoder/video_decoder.h"
#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"
#include "render/preview_renderer.h"
#include "session/clock_sync.h"
#include "session/connection_loop.h"
#include "session/decoder_loop.h"
#include "session/session_book.h"
#include "session/session_options.h"
#include "tunnel/iproxy_tunnel.h"

namespace velmo::windows {

class VirtualCameraController;

// What the decoder thread decodes with; empty, the receiver's own.
struct SessionDecoder {
    // The D3D11 device the VideoDecoder runs on; the renderer's when null.
    ID3D11Device* device = nullptr;
    // Where the VideoDecoder's transforms come from; the platform's when null.
    std::shared_ptr<TransformSource> transforms;
    // A decoder in the VideoDecoder's place, for tests that watch the units the thread submits.
    std::unique_ptr<decoder::LoopDecoder> stand_in;
};

inline constexpr char kNoDeviceText[] =
    "Waiting for iPhone \u2014 connect USB, unlock the phone, open Velmo, and approve Trust This Computer.";
inline constexpr char kNotInitializedText[] = "receiver session has not been initialized";

class ReceiverSession : private session::ConnectionLoopHost,
                        private session::SessionEffects,
                        public session::LoopSession {
public:
    // Starts nothing. The renderer (may be null) shows the pictures and lends its device to the
    // decoder. The virtual camera (may be null) is offered every decoded picture first.
    ReceiverSession(StructuredLog& log, PreviewRenderer* renderer, VirtualCameraController* camera,
                    session::SessionOptions options, SessionDecoder decoder = {});
    ReceiverSession(const ReceiverSession&) = delete;
    ReceiverSession& operator=(const ReceiverSession&) = delete;
    // Stops, then cleans up Winsock if initialize started it.
    ~ReceiverSession() override;

    // UI thread. Starts Winsock (once, even across failed attempts) and initialises the decoder
    // with the device and a callback into on_decoded_frame; idempotent. On failure the state is error with the text.
    bool initialize(std::string& error);
    // UI thread. Starts the decoder thread, then the connection thread; true at once when
    // running. A thread that cannot be created fails with its text and leaves the session stopped.
    bool start(std::string& error);
    // UI thread (never a session thread). Always returns, within about the 500 ms receive wait:
    // socket shut, stop signalled, connection thread joined, queue closed, decoder thread
    // joined, tunnel stopped. Safe when stopped.
    void stop();
    // Any thread; the snapshot the UI reads.
    session::SessionStatus status() const;

    // Connection thread, from the receiver core.
    void on_receiver_event(const core::ReceiverEvent& event);

    // The decoder loop's view of the session (decoder thread).
    session::StreamMode stream_mode() const override { return book_.stream_mode(); }
    void request_keyframe() override { book_.request_keyframe(); }
    void discard_until_idr(const std::string& reason) override {
        queue_.discard_until_idr();
        book_.recovery_begun(reason);
    }
    void set_state(session::SessionState state, std::string message) override;
    bool replace_state_if(session::SessionState expected, const std::string& expected_message,
                          session::SessionState state, std::string message) override {
        return book_.replace_state_if(expected, expected_message, state, std::move(message));
    }
    std::int64_t steady_ns() override { return core::steady_clock_ns(); }
    void log(std::string_view level, std::string_view event, std::span<const LogField> fields) override;
    // Decoder thread: every decoded picture, shown in the preview and measured.
    void on_decoded_frame(DecodedFrame frame);

private:
    // The decoder thread: joins the multithreaded COM apartment, (re)initialises the decoder
    // and runs the decoder loop over the queue; the decoder is shut down when the queue closes.
    void decoder_loop();
    bool initialize_decoder(std::string& error);
    // Ends whatever start began when a thread cannot be created.
    void abandon_start();

    // ConnectionLoopHost, on the connection thread.
    bool stop_requested() const override { return stop_requested_.load(); }
    std::int64_t stop_requested_ns() const override { return stop_requested_ns_.load(); }
    bool wait_for_stop(int ms) override;
    bool tunnel_needed() override { return options_.use_iproxy && !tunnel_.is_running(); }
    session::TunnelStart start_tunnel(std::string& error) override;
    bool tunnel_used() const override { return options_.use_iproxy; }
    void stop_tunnel() override { tunnel_.stop(); }
    std::unique_ptr<session::LoopConnection> connect(std::string& error) override;
    bool attach(session::LoopConnection& connection) override;
    void detach(session::LoopConnection& connection) override;
    void connection_began() override;
    void connection_ended(const std::string&) override { book_.flush_omitted_records(); }
    void stream_lost() override;
    void count_socket_bytes(std::size_t bytes) override { book_.counters.socket_bytes += bytes; }
    std::uint64_t reconnects() const override { return book_.counters.reconnects; }
    void count_reconnect() override { ++book_.counters.reconnects; }
    // SessionEffects.
    void clear_preview() override;

    StructuredLog& log_;
    const session::SessionOptions options_;
    PreviewRenderer* const renderer_;
    VirtualCameraController* const camera_;
    const Microsoft::WRL::ComPtr<ID3D11Device> decoder_device_;
    VideoDecoder decoder_;
    const std::unique_ptr<decoder::LoopDecoder> stand_in_;
    session::DecoderLoop loop_;  // over the stand-in or decoder_; its repeat limiters outlive a restart
    RepeatLimiter render_failures_;  // decoder thread
    RepeatLimiter table_failures_;   // connection thread
    bool peer_unverified_logged_ = false;  // connection thread
    session::SessionBook book_{*this};  // the status lock and the counters
    core::DecodeQueue queue_{session::kDecodeQueueItems, session::kDecodeQueueBytes};
    core::ReceiverCore core_;
    session::ClockSync clock_;
    IproxyTunnel tunnel_;  // connection thread while running; stop after the join

    std::mutex socket_mutex_;
    session::LoopConnection* connection_ = nullptr;  // guarded by socket_mutex_

    std::mutex stop_mutex_;
    std::condition_variable stop_condition_;  // with stop_mutex_
    std::atomic<bool> stop_requested_{true};
    std::atomic<std::int64_t> stop_requested_ns_{0};  // set by stop before it shuts the socket
    UniqueHandle stop_event_;  // manual reset: set by stop, so that discovery ends at once

    std::thread connection_thread_;
    std::thread decoder_thread_;
    bool winsock_started_ = false;  // UI thread only
    bool initialized_ = false;      // UI thread only
};

}  // namespace velmo::windows
