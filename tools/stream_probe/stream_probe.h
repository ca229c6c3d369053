// A headless receiver on the portable core: connects to the phone (or the simulator), runs the
// handshake and the receiver's connection policy, feeds the receiver core and a decode queue
// drained by a consumer thread, and reports what it sees once per second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/receiver_core.h"
#include "session/clock_sync.h"
#include "session/connection_loop.h"
#include "session/connection_policy.h"
#include "session/tcp_socket.h"

namespace velmo::tools {

using session::TcpSocket;

struct ProbeOptions {
    std::uint16_t port = 57321;
    double duration_s = 0;      // 0: until stopped
    int max_connections = 0;    // stop after this many connections ended (0: no limit)
    bool json = false;          // machine-readable lines
    bool status_lines = true;   // one line per second
    std::string save_path;      // write the access units a decoder would receive
    int consumer_delay_ms = 0;  // pretend each decode takes this long (exercises overflow)
    bool bare_receive = false;  // receive without the readiness wait (benchmark comparison)
    FILE* out = stdout;
};

struct ProbeSummary {
    std::uint64_t connections = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t consumed_units = 0;  // popped by the consumer (what a decoder gets)
    std::uint64_t socket_bytes = 0;
    std::uint64_t clock_samples_rejected = 0;
    std::uint64_t keyframe_requests_sent = 0;
    core::ReceiverCoreStats core;
    core::DecodeQueueStats queue;
    std::map<core::ReceiverEvent::Kind, std::uint64_t> events;
    std::vector<std::string> event_texts;  // "kind: message", in order (first 1000)
    std::vector<std::string> disconnect_reasons;
    std::optional<core::StreamConfig> last_config;
    std::optional<double> clock_offset_us;
    std::optional<double> clock_round_trip_us;
    std::string last_state;
    std::string last_message;
    // Receive-to-queued latency of access units (recv returning to push done), microseconds.
    double queue_latency_p50_us = 0;
    double queue_latency_p99_us = 0;
    std::uint64_t queue_latency_samples = 0;
    double streaming_seconds = 0;             // time spent connected
    std::vector<std::uint64_t> saved_pts_us;  // the pts of every saved unit, in order
};

class StreamProbe : private session::ConnectionLoopHost {
public:
    explicit StreamProbe(ProbeOptions options);
    ~StreamProbe();

    // Runs until the duration or connection limit is reached or stop() is called. False with an
    // error when it could not start (networking, save file).
    bool run(std::string& error);
    // Any thread.
    void stop();

    ProbeSummary summary() const;
    // Prints the summary as text or one JSON object.
    void print_summary(FILE* out) const;

private:
    void consumer_loop();
    void reporter_loop();
    void on_event(const core::ReceiverEvent& event);
    void print_status_line();

    // The connection loop's host.
    bool stop_requested() const override { return stop_requested_; }
    bool wait_for_stop(int ms) override;
    std::unique_ptr<session::LoopConnection> connect(std::string& error) override;
    bool attach(session::LoopConnection& connection) override;
    void detach(session::LoopConnection& connection) override;
    void set_state(session::SessionState state, std::string message) override;
    void connection_began() override;
    void connection_ended(const std::string& reason) override;
    void stream_lost() override { queue_.discard_until_idr(); }
    void log(std::string_view level, std::string_view event, std::span<const LogField> fields) override;
    void count_socket_bytes(std::size_t bytes) override { socket_bytes_ += bytes; }
    std::uint64_t reconnects() const override { return reconnects_; }
    void count_reconnect() override { ++reconnects_; }
    void message_handled(const core::WireHeader& header, std::int64_t recv_ns, std::int64_t done_ns) override;

    ProbeOptions options_;
    core::DecodeQueue queue_{session::kDecodeQueueItems, session::kDecodeQueueBytes};
    core::ReceiverCore core_;
    session::ClockSync clock_;
    std::atomic<bool> keyframe_request_pending_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::uint64_t> socket_bytes_{0};
    std::atomic<std::uint64_t> consumed_{0};
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<std::uint64_t> rejected_samples_{0};
    std::atomic<std::uint64_t> keyframe_requests_sent_{0};
    FILE* save_ = nullptr;
    std::vector<std::uint64_t> saved_pts_;  // consumer thread; read after it ended

    mutable std::mutex mutex_;  // guards everything below; never held while calling the core
    session::SessionState state_ = session::SessionState::stopped;
    std::string message_ = "Stopped";
    std::map<core::ReceiverEvent::Kind, std::uint64_t> events_;
    std::vector<std::string> event_texts_;
    std::vector<std::string> disconnect_reasons_;
    std::vector<double> queue_latency_us_;
    double age_sum_ms_ = 0;  // capture-to-receive ages since the last status line
    std::uint64_t age_count_ = 0;
    double streaming_seconds_ = 0;
    std::chrono::steady_clock::time_point connected_at_;

    std::mutex socket_mutex_;  // guards connection_, so stop() can shut it down
    session::LoopConnection* connection_ = nullptr;
    std::mutex stop_mutex_;
    std::condition_variable stop_condition_;  // with stop_mutex_
};

}  // namespace velmo::tools
