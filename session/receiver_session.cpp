#include "session/receiver_session.h"

#include <winsock2.h>

#include <objbase.h>

#include <chrono>
#include <system_error>

#include "diagnostics/error_text.h"
#include "diagnostics/utf16.h"
#include "session/frame_latency.h"
#include "vcam/virtual_camera_controller.h"
#include "session/tcp_loop_connection.h"
#include "session/tcp_socket.h"
#include "tunnel/device_discovery.h"
#include "tunnel/tcp_table.h"

namespace velmo::windows {

namespace {

// Takes only the timing and plain values, so the measurement does not depend on the picture
// itself.
session::FrameTimes frame_times(const DecodedFrame& frame) {
    session::FrameTimes times;
    times.timing = frame.timing;
    times.pending_inputs = frame.pending_inputs;
    times.fps_numerator = frame.fps_numerator;
    times.fps_denominator = frame.fps_denominator;
    times.decode_path = frame.decode_path;
    return times;
}

}  // namespace

ReceiverSession::ReceiverSession(StructuredLog& log, PreviewRenderer* renderer,
                                 VirtualCameraController* camera, session::SessionOptions options,
                                 SessionDecoder decoder)
    : log_(log),
      options_(std::move(options)),
      renderer_(renderer),
      camera_(camera),
      decoder_device_(decoder.device != nullptr ? decoder.device
                      : renderer != nullptr     ? renderer->device()
                                                : nullptr),
      decoder_(log, std::move(decoder.transforms)),
      stand_in_(std::move(decoder.stand_in)),
      loop_(*this, stand_in_ ? *stand_in_ : static_cast<decoder::LoopDecoder&>(decoder_)),
      core_(
          queue_, [this](const core::ReceiverEvent& event) { on_receiver_event(event); },
          core::kIdrCadenceToleranceUs),
      tunnel_(log),
      stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

// The threads must be joined before WSACleanup, since the connection thread uses sockets, and
// before the std::thread members are destroyed, since destroying a joinable one terminates the
// process.
ReceiverSession::~ReceiverSession() {
    stop();
    if (winsock_started_) WSACleanup();
}

bool ReceiverSession::initialize(std::string& error) {
    error.clear();
    if (initialized_) return true;
    // A retry after a failed decoder must not start Winsock a second time.
    if (!winsock_started_) {
        if (!session::TcpSocket::start_networking(error)) {
            set_state(session::SessionState::error, error);
            return false;
        }
        winsock_started_ = true;
    }
    // On failure initialized_ stays false, so start refuses, and another initialize repeats only
    // this step.
    if (!initialize_decoder(error)) {
        set_state(session::SessionState::error, error);
        return false;
    }
    initialized_ = true;
    return true;
}

bool ReceiverSession::initialize_decoder(std::string& error) {
    error.clear();
    if (stand_in_) return true;
    // The callback holds a bare this, so the session must outlive any decoding; the destructor
    // sees to that by joining the decoder thread.
    return decoder_.initialize(
        decoder_device_.Get(), [this](DecodedFrame frame) { on_decoded_frame(std::move(frame)); }, error);
}

bool ReceiverSession::start(std::string& error) {
    error.clear();
    if (!initialized_) {
        error = kNotInitializedText;
        return false;
    }
    if (!stop_requested_.load()) return true;
    stop_requested_ns_ = 0;
    stop_requested_ = false;
    queue_.reopen();
    book_.recovery_begun(session::kRecoveryRestarted);
    if (stop_event_) ResetEvent(stop_event_.get());
    if (options_.use_iproxy) {
        set_state(session::SessionState::waiting_for_iphone,
                  "Connect, unlock, and trust an iPhone running Velmo");
    } else {
        // Without our tunnel nothing tells the phone from any program that listens on the port.
        log_.write("warning", "loopback_listener_trusted",
                   {{"local_port", std::to_string(options_.local_port)},
                    {"reason", "--no-iproxy: whatever listens on the port is taken for the phone"}});
        set_state(session::SessionState::connecting, "Connecting to the existing USB tunnel");
    }
    // std::thread reports a thread the system cannot create only by throwing.
    try {
        decoder_thread_ = std::thread([this] { decoder_loop(); });
    } catch (const std::system_error& e) {
        error = std::string("could not start the decoder thread: ") + e.what();
        abandon_start();
        return false;
    }
    try {
        connection_thread_ = std::thread([this] {
            session::run_connection_loop(*this, core_, clock_, book_.keyframe_request_pending,
                                         session::ConnectionLoopSettings{options_.local_port});
        });
    } catch (const std::system_error& e) {
        error = std::string("could not start the connection thread: ") + e.what();
        abandon_start();
        return false;
    }
    return true;
}

// Serves both failures: if the decoder thread was never created there is nothing to join, and if
// it was, closing the queue ends it. The join has to happen here, because with the flag set again
// a later stop returns at once.
void ReceiverSession::abandon_start() {
    stop_requested_ = true;
    queue_.close();
    if (decoder_thread_.joinable()) decoder_thread_.join();
    set_state(session::SessionState::stopped, "Stopped");
}

void ReceiverSession::stop() {
    // UI thread only, so nothing races between the check and the store. The time goes first:
    // whoever sees the stop also finds when it came.
    if (stop_requested_.load()) return;
    stop_requested_ns_ = core::steady_clock_ns();
    stop_requested_ = true;
    {
        // detach needs the same lock, so the connection cannot be withdrawn during the call.
        // Shutting the socket down ends a receive that is blocked on it.
        std::lock_guard lock(socket_mutex_);
        if (connection_ != nullptr) connection_->shutdown_both();
    }
    // Discovery waits on this handle and wait_for_stop on the condition variable, so each needs
    // its own signal.
    if (stop_event_) SetEvent(stop_event_.get());
    {
        // Notified under the lock: a waiter between its check and its wait cannot miss it.
        std::lock_guard lock(stop_mutex_);
        stop_condition_.notify_all();
    }
    // Joined before the queue is closed, so that the producer is gone first, and before
    // tunnel_.stop, because this thread also uses the tunnel.
    if (connection_thread_.joinable()) connection_thread_.join();
    queue_.close();  // wakes the decoder thread, which finishes the unit in hand
    if (decoder_thread_.joinable()) decoder_thread_.join();
    tunnel_.stop();
    // The decoder thread normally does this as it ends. This call covers its early return when COM
    // could not be initialised.
    decoder_.shutdown();
    set_state(session::SessionState::stopped, "Stopped");
}

session::SessionStatus ReceiverSession::status() const {
    return book_.status(core_, queue_);
}

void ReceiverSession::on_receiver_event(const core::ReceiverEvent& event) {
    book_.on_receiver_event(event, core_);
}

void ReceiverSession::set_state(session::SessionState state, std::string message) {
    book_.set_state(state, std::move(message));
}

void ReceiverSession::decoder_loop() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        const std::string text = "decoder thread COM initialization failed (" + hresult_hex(hr) + ")";
        set_state(session::SessionState::error, text);
        log_.write("error", "decoder_thread_init_failed", {{"error", text}});
        return;
    }
    // A stop shut the decoder down; a restarted thread needs it initialised again.
    std::string error;
    if (!initialize_decoder(error)) set_state(session::SessionState::error, error);
    // The loop needs no reset of its own: the decoder epoch only grows, and every connection
    // starts a new one, so a restarted loop configures again at its first unit.
    core::AccessUnit unit;
    while (queue_.pop(unit)) loop_.consume(std::move(unit));
    decoder_.shutdown();
    CoUninitialize();
}

// The predicate is tested before sleeping and after each wake-up, so an earlier stop returns at
// once and a spurious wake-up goes back to waiting. False means that the time ran out without a
// stop.
bool ReceiverSession::wait_for_stop(int ms) {
    std::unique_lock lock(stop_mutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto budget = std::chrono::milliseconds(ms);
    // A deadline past the clock's range means no deadline.
    if (budget >= std::chrono::steady_clock::time_point::max() - now) {
        stop_condition_.wait(lock, [this] { return stop_requested_.load(); });
    } else {
        stop_condition_.wait_until(lock, now + budget, [this] { return stop_requested_.load(); });
    }
    return stop_requested_;
}

session::TunnelStart ReceiverSession::start_tunnel(std::string& error) {
    error.clear();
    std::wstring udid = wide_from_u16(options_.udid);
    // A configured udid skips discovery altogether.
    if (udid.empty()) {
        DeviceList devices;
        if (!discover_devices(wide_from_u16(options_.idevice_id_path), devices, error, stop_event_.get())) {
            return session::TunnelStart::failed;
        }
        // Discovery that worked but found nothing is reported apart from a failure, so the caller
        // can treat a missing phone differently from an error.
        if (devices.udids.empty()) {
            error = kNoDeviceText;
            return session::TunnelStart::no_device;
        }
        // More than one phone is not an error: with two attached, the log gets a count of 2 and
        // the first in the list is used.
        if (devices.udids.size() > 1) {
            log_.write("warning", "multiple_iphones_detected",
                       {{"count", std::to_string(devices.udids.size())},
                        {"selection", "first device; use --udid to override"}});
        }
        udid = devices.udids.front();
    }
    IproxyConfig config;
    config.iproxy_path = wide_from_u16(options_.iproxy_path);
    config.local_port = options_.local_port;
    config.device_port = options_.device_port;
    config.udid = std::move(udid);
    return tunnel_.start(config, error) ? session::TunnelStart::started : session::TunnelStart::failed;
}

std::unique_ptr<session::LoopConnection> ReceiverSession::connect(std::string& error) {
    auto connection = session::TcpLoopConnection::connect_loopback(options_.local_port, error);
    if (!connection) return connection;
    // Whatever bound the port first would be taken for the phone: the far end must be our iproxy.
    const std::optional<std::uint32_t> tunnel_pid =
        options_.use_iproxy ? std::optional<std::uint32_t>(tunnel_.pid()) : std::nullopt;
    std::vector<tunnel::TcpConnectionRow> rows;
    std::string table_error;
    const bool table_read = !tunnel_pid || read_tcp_connections(rows, table_error);
    if (!table_read && table_failures_.should_log(table_error))
        log_.write("warning", "tcp_table_unreadable", {{"error", table_error}});
    const tunnel::PeerDecision peer = tunnel::decide_loopback_peer(
        table_read ? std::optional<std::span<const tunnel::TcpConnectionRow>>(rows) : std::nullopt,
        options_.local_port, connection->local_port(), GetCurrentProcessId(), tunnel_pid);
    switch (peer.verdict) {
        case tunnel::PeerVerdict::keep:
            return connection;
        case tunnel::PeerVerdict::keep_unverified:
            if (!peer_unverified_logged_) {
                peer_unverified_logged_ = true;
                log_.write("warning", "loopback_peer_unverified",
                           {{"local_port", std::to_string(options_.local_port)},
                            {"reason", "the TCP table shows no owner for this connection; the far end is taken on trust"}});
            }
            return connection;
        case tunnel::PeerVerdict::refuse_other: {
            const std::string program = process_program_name(peer.pid);
            error = tunnel::foreign_listener_text(options_.local_port, peer.pid, program);
            log_.write("warning", "foreign_loopback_listener",
                       {{"local_port", std::to_string(options_.local_port)}, {"pid", std::to_string(peer.pid)},
                        {"program", program}});
            return nullptr;
        }
        case tunnel::PeerVerdict::refuse_missing:
        case tunnel::PeerVerdict::refuse_unreadable:
            break;
    }
    error = tunnel::unverified_peer_text(options_.local_port, peer.verdict);
    log_.write("warning", "loopback_peer_refused",
               {{"local_port", std::to_string(options_.local_port)},
                {"reason", peer.verdict == tunnel::PeerVerdict::refuse_unreadable ? "tcp_table_unreadable"
                                                                                  : "far_end_row_missing"}});
    return nullptr;
}

bool ReceiverSession::attach(session::LoopConnection& connection) {
    // False means that the connection was not registered, so stop has no pointer through which to
    // shut it and the caller must not go on with it. The pointer is borrowed and has to be
    // withdrawn with detach before the connection is destroyed.
    std::lock_guard lock(socket_mutex_);
    // stop sets its flag before it takes this lock: either it sees the connection or we see it.
    if (stop_requested_) return false;
    connection_ = &connection;
    return true;
}

void ReceiverSession::detach(session::LoopConnection& connection) {
    std::lock_guard lock(socket_mutex_);
    // The comparison leaves the pointer alone if another connection is registered.
    if (connection_ == &connection) connection_ = nullptr;
}

void ReceiverSession::connection_began() {
    book_.reset_for_connection();
    book_.recovery_begun(session::kRecoveryNewConnection);
    clear_preview();
}

void ReceiverSession::stream_lost() {
    // Units after a gap may refer to pictures that were lost, so decoding has to resume at an IDR.
    queue_.discard_until_idr();
    clear_preview();
}

void ReceiverSession::log(std::string_view level, std::string_view event, std::span<const LogField> fields) {
    log_.write(level, event, fields);
}

// The frame is released on return: its sample gives the surface back to the decoder.
void ReceiverSession::on_decoded_frame(DecodedFrame frame) {
    ++book_.counters.decoded_frames;
    book_.picture_shown();  // recoveries no longer repeat
    // The camera copies the picture before the preview presents it, whatever the preview does.
    if (camera_ != nullptr) camera_->publish(frame);
    std::string error;
    const render::RenderResult result =
        renderer_ != nullptr ? renderer_->render(frame, error) : render::RenderResult::no_target;
    if (result != render::RenderResult::presented) {
        ++book_.counters.frames_not_presented;
        if (result != render::RenderResult::still_drawing && result != render::RenderResult::no_target) {
            // A device that cannot rotate or has been removed fails every frame; the log is
            // never truncated, so a run is written at its first and every thirtieth frame.
            if (render_failures_.should_log(error))
                log_.write("error", "preview_render_failed", {{"error", error}});
        }
        return;
    }
    render_failures_ = RepeatLimiter{};
    ++book_.counters.presented_frames;
    const std::int64_t t_present = core::steady_clock_ns();
    const std::uint64_t now_us = core::monotonic_us();

    const session::FrameTimes times = frame_times(frame);
    const session::LatencyMeasurement measurement = session::measure_latency(
        times, clock_.latency_since(frame.timing.pts_us, now_us),
        clock_.latency_since(frame.timing.send_time_us, frame.timing.receive_time_us), t_present);
    if (!book_.store_latency(measurement.breakdown, t_present)) return;
    write_owned(log_, "info", "latency_breakdown",
                session::latency_breakdown_fields(times, measurement, queue_.stats().items));
}

void ReceiverSession::clear_preview() {
    if (renderer_ != nullptr) renderer_->present_idle();
}

}  // namespace velmo::windows
