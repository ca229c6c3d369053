/*
 * Runs a receiver on three threads while the caller of run() waits for a stop. The connection
 * thread goes through the connection loop, which calls back into StreamProbe as its host; access
 * units reach the consumer thread through queue_, and core events come back through on_event(). A
 * reporter thread prints the counters once a second, and summary() gathers the totals. Simple
 * counters are atomic, mutex_ guards the other shared results, and separate mutexes cover the live
 * connection and the stop wait. Shutdown has a fixed order: stop the connection, close the queue,
 * then join the threads that remain.
 */
#include "tools/stream_probe/stream_probe.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <thread>

#include "diagnostics/log_record.h"
#include "core/pc_clock.h"
#include "session/session_book.h"
#include "session/tcp_loop_connection.h"

namespace velmo::tools {

namespace {

using Kind = core::ReceiverEvent::Kind;
using session::SessionState;

// Takes the values by copy because nth_element reorders them. The index is rounded to the nearest
// rank: five values at p 0.5 give 0.5 * 4 + 0.5 = 2.5, cut to index 2, the middle one. An empty
// set gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

std::string quoted(std::string_view text) {
    std::string out(1, '"');
    out += json_escape(text);
    out += '"';
    return out;
}

}  // namespace

// queue_ is declared before core_, so it is already built when core_ receives it and is destroyed
// after it. Keep that order in the header.
StreamProbe::StreamProbe(ProbeOptions options)
    : options_(std::move(options)),
      core_(
          queue_, [this](const core::ReceiverEvent& event) { on_event(event); },
          core::kIdrCadenceToleranceUs) {}

// run() closes the file and clears save_ when it finishes, so the null test here prevents a second
// close.
StreamProbe::~StreamProbe() {
    if (save_ != nullptr) std::fclose(save_);
}

void StreamProbe::set_state(session::SessionState state, std::string message) {
    std::lock_guard lock(mutex_);
    state_ = state;
    message_ = std::move(message);
}

// Returns true once a stop is requested and false when the time runs out. The predicate is tested
// before sleeping and after each wake-up, so an earlier stop returns at once and a spurious
// wake-up does not end the wait. Zero milliseconds is a plain check.
bool StreamProbe::wait_for_stop(int ms) {
    std::unique_lock lock(stop_mutex_);
    stop_condition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_requested_.load(); });
    return stop_requested_;
}

void StreamProbe::stop() {
    // The flag must be set before socket_mutex_ is taken. attach() tests it under the same mutex,
    // so either attach() sees the stop and refuses, or this thread finds the connection and shuts
    // it down. Otherwise a connection attached at that moment could keep the loop waiting.
    stop_requested_ = true;
    {
        std::lock_guard lock(socket_mutex_);
        if (connection_ != nullptr) connection_->shutdown_both();
    }
    // Notified under the lock, so a waiter between its check and its wait cannot miss it.
    std::lock_guard lock(stop_mutex_);
    stop_condition_.notify_all();
}

namespace {

// Counts the keyframe requests the loop sends.
class CountingConnection : public session::LoopConnection {
public:
    CountingConnection(std::unique_ptr<session::LoopConnection> inner, std::atomic<std::uint64_t>& keyframes)
        : inner_(std::move(inner)), keyframes_(keyframes) {}
    Receive receive(std::span<std::uint8_t> buffer, std::size_t& received, std::string& error) override {
        return inner_->receive(buffer, received, error);
    }
    bool send_all(std::span<const std::uint8_t> bytes, std::string& error) override {
        // A keyframe request is a header with no payload, so the exact size is tested first, and
        // byte 5 then gives the message type. The count goes up before the send, so it includes a
        // request whose send fails.
        if (bytes.size() == core::kWireHeaderSize &&
            bytes[5] == static_cast<std::uint8_t>(core::MessageType::keyframe_request)) {
            ++keyframes_;
        }
        return inner_->send_all(bytes, error);
    }
    void shutdown_both() override { inner_->shutdown_both(); }

private:
    std::unique_ptr<session::LoopConnection> inner_;
    std::atomic<std::uint64_t>& keyframes_;
};

}  // namespace

std::unique_ptr<session::LoopConnection> StreamProbe::connect(std::string& error) {
    auto socket = session::TcpLoopConnection::connect_loopback(options_.port, error, options_.bare_receive);
    if (!socket) return nullptr;
    // The wrapper gets the probe's own counter by reference, so the total carries on across
    // reconnects.
    return std::make_unique<CountingConnection>(std::move(socket), keyframe_requests_sent_);
}

bool StreamProbe::attach(session::LoopConnection& connection) {
    std::lock_guard lock(socket_mutex_);
    // False tells the loop that a stop came in while it was connecting, when stop() had no
    // connection to shut down yet.
    if (stop_requested_) return false;
    connection_ = &connection;
    return true;
}

void StreamProbe::detach(session::LoopConnection& connection) {
    std::lock_guard lock(socket_mutex_);
    // Clears the pointer only if it still refers to this connection, so a late detach cannot hide
    // a newer one from stop().
    if (connection_ == &connection) connection_ = nullptr;
}

void StreamProbe::connection_began() {
    ++connections_;
    std::lock_guard lock(mutex_);
    connected_at_ = std::chrono::steady_clock::now();
}

void StreamProbe::connection_ended(const std::string& reason) {
    std::lock_guard lock(mutex_);
    // Time is added before the stop test, so a connection ended by stop() still counts towards the
    // average bit rate but is not listed as a disconnect.
    streaming_seconds_ +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connected_at_).count();
    if (stop_requested_) return;
    disconnect_reasons_.push_back(reason.empty() ? "unknown" : reason);
    if (options_.status_lines) {
        if (options_.json) {
            std::fprintf(options_.out, "{\"event\":\"tcp_disconnected\",\"reason\":%s}\n",
                         quoted(disconnect_reasons_.back()).c_str());
        } else {
            std::fprintf(
                options_.out, "disconnected: %s\n",
                reason.empty() ? std::string(session::kReasonUnknownDisconnect).c_str() : reason.c_str());
        }
        std::fflush(options_.out);
    }
    // connections_ went up when this connection began, so it already includes the one that has
    // just ended. With a limit of 2, the end of the second gives 2 >= 2 and stops the probe.
    if (options_.max_connections > 0 &&
        connections_ >= static_cast<std::uint64_t>(options_.max_connections)) {
        // mutex_ is held here while stop_mutex_ is taken. No code in this class takes them in the
        // opposite order, and adding such code could deadlock.
        stop_requested_ = true;  // the loop returns; run() does the rest of stop()
        std::lock_guard stop_lock(stop_mutex_);
        stop_condition_.notify_all();
    }
}

void StreamProbe::log(std::string_view, std::string_view event, std::span<const LogField>) {
    if (event == "clock_sample_rejected") ++rejected_samples_;
}

void StreamProbe::message_handled(const core::WireHeader& header, std::int64_t recv_ns,
                                  std::int64_t done_ns) {
    if (header.type != static_cast<std::uint8_t>(core::MessageType::access_unit)) return;
    // The age is worked out before mutex_ is taken, which keeps the clock call outside the lock.
    // It may be empty, and then the unit adds nothing to the average.
    const auto age = clock_.latency_since(header.pts_us, core::monotonic_us());
    std::lock_guard lock(mutex_);
    // The cap bounds memory at about 32 MB of samples. At 60 units a second it is reached after
    // some 18 hours, and later units no longer affect the percentiles.
    if (queue_latency_us_.size() < 4'000'000)
        queue_latency_us_.push_back(static_cast<double>(done_ns - recv_ns) / 1000.0);
    if (age) {
        age_sum_ms_ += age->milliseconds;
        ++age_count_;
    }
}

void StreamProbe::on_event(const core::ReceiverEvent& event) {
    // run() hands this same flag to the connection loop, so an event raised in the core can lead
    // to a request on the connection.
    if (session::event_requests_keyframe(event.kind)) keyframe_request_pending_ = true;
    if (event.kind == Kind::stream_configured) set_state(SessionState::streaming, "Streaming");
    if (event.kind == Kind::phone_error) set_state(SessionState::error, event.message);
    // Taken after the set_state() calls because they lock mutex_ themselves, and a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard lock(mutex_);
    ++events_[event.kind];
    if (event_texts_.size() < 1000)
        event_texts_.push_back(std::string(session::receiver_event_name(event.kind)) + ": " + event.message);
    // Clock sync events are still counted and kept in the texts above, but they are left out of
    // the printed lines.
    if (options_.status_lines && event.kind != Kind::clock_sync) {
        if (options_.json) {
            std::fprintf(options_.out, "{\"event\":\"%s\",\"detail\":%s}\n",
                         session::receiver_event_name(event.kind).data(), quoted(event.message).c_str());
        } else {
            std::fprintf(options_.out, "event %s: %s\n", session::receiver_event_name(event.kind).data(),
                         event.message.c_str());
        }
        std::fflush(options_.out);
    }
}

void StreamProbe::consumer_loop() {
    core::AccessUnit unit;
    // The loop ends when pop() returns false, which is why run() closes the queue before joining
    // this thread.
    while (queue_.pop(unit)) {
        ++consumed_;
        if (options_.consumer_delay_ms > 0) {
            // The pause holds up the next pop, so units pile up in the queue as they would behind
            // a slow decoder.
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.consumer_delay_ms));
        }
        if (save_ != nullptr) {
            // save_ needs no lock: run() sets it before this thread starts and clears it after the
            // join.
            std::fwrite(unit.payload.data(), 1, unit.payload.size(), save_);
            std::lock_guard lock(mutex_);
            saved_pts_.push_back(unit.timing.pts_us);
        }
    }
}

void StreamProbe::reporter_loop() {
    const auto start = std::chrono::steady_clock::now();
    auto next = start + std::chrono::seconds(1);
    std::uint64_t last_units = 0, last_bytes = 0;
    // Waits for what is left until the next whole second, not for a fixed second, so the time
    // spent printing does not add up. If a line is done at 1.02 s, the wait is about 980 ms. A
    // deadline already passed gives 0.
    while (!wait_for_stop(static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now())
               .count())))) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        next += std::chrono::seconds(1);
        // In quiet mode the thread keeps ticking, so it still ends promptly on a stop, but it
        // prints nothing.
        if (!options_.status_lines) continue;
        const auto stats = core_.stats();
        const auto queue = queue_.stats();
        const auto config = core_.current_stream_config();
        const auto offset = clock_.offset_us();
        const auto round_trip = clock_.best_round_trip_us();
        // Both rates are differences since the previous line and take the interval as one second:
        // 1,250,000 more bytes give 10 Mbit/s.
        const double fps = static_cast<double>(stats.access_units - last_units);
        const double mbps = static_cast<double>(socket_bytes_ - last_bytes) * 8 / 1e6;
        last_units = stats.access_units;
        last_bytes = socket_bytes_;
        std::string state, message;
        // A negative age marks an interval without samples and is shown as null or as a dash.
        double age = -1;
        {
            std::lock_guard lock(mutex_);
            state = std::string(session::state_name(state_));
            message = message_;
            if (age_count_ > 0) age = age_sum_ms_ / static_cast<double>(age_count_);
            // Cleared under the same lock as the read, so the next line averages its own samples
            // and none are lost or counted twice.
            age_sum_ms_ = 0;
            age_count_ = 0;
        }
        const unsigned width = config ? config->width : 0, height = config ? config->height : 0;
        const unsigned rotation = config ? config->rotation_quarter_turns * 90u : 0;
        // Units lost to overflow and units flushed from the queue are shown as one figure here;
        // the summary keeps them apart.
        const std::uint64_t drops = queue.dropped + queue.flushed;
        if (options_.json) {
            // Clock values are in microseconds. Dividing the round trip by 2000 gives half of it
            // in milliseconds, the bound on the offset's error, so 3000 becomes 1.5. The temporary
            // strings live until the call returns, so their c_str() pointers stay valid.
            std::fprintf(
                options_.out,
                "{\"t\":%.1f,\"state\":%s,\"message\":%s,\"width\":%u,\"height\":%u,\"rotation\":%u,"
                "\"fps\":%.1f,\"mbps\":%.3f,\"drops\":%" PRIu64 ",\"gaps\":%" PRIu64 ",\"reorders\":%" PRIu64
                ",\"invalid\":%" PRIu64 ",\"idr_cadence_warnings\":%" PRIu64
                ",\"clock_offset_ms\":%s,\"clock_uncertainty_ms\":%s,\"capture_to_receive_ms\":%s}\n",
                elapsed, quoted(state).c_str(), quoted(message).c_str(), width, height, rotation, fps, mbps,
                drops, stats.sequence_gaps, stats.reordered_or_duplicate, stats.invalid_access_units,
                stats.idr_cadence_warnings, offset ? std::to_string(*offset / 1000).c_str() : "null",
                round_trip ? std::to_string(*round_trip / 2000).c_str() : "null",
                age >= 0 ? std::to_string(age).c_str() : "null");
        } else {
            char clock_text[64] = "clock unsynchronised";
            if (offset && round_trip) {
                std::snprintf(clock_text, sizeof clock_text, "clock %+.3f ms ±%.3f", *offset / 1000,
                              *round_trip / 2000);
            }
            char age_text[32] = "age -";
            if (age >= 0) std::snprintf(age_text, sizeof age_text, "age %.2f ms", age);
            std::fprintf(options_.out,
                         "[%6.1fs] %-12s %ux%u rot %u | %5.1f fps | %7.2f Mbit/s | drops %" PRIu64
                         " gaps %" PRIu64 " reorders %" PRIu64 " invalid %" PRIu64 " idr-late %" PRIu64
                         " | %s | %s\n",
                         elapsed, state.c_str(), width, height, rotation, fps, mbps, drops,
                         stats.sequence_gaps, stats.reordered_or_duplicate, stats.invalid_access_units,
                         stats.idr_cadence_warnings, clock_text, age_text);
        }
        // Flushed so that a program reading through a pipe gets the line at once.
        std::fflush(options_.out);
    }
}

bool StreamProbe::run(std::string& error) {
    error.clear();
    // Both steps that can fail come before any thread starts, so an early return leaves nothing to
    // join.
    if (!session::TcpSocket::start_networking(error)) return false;
    if (!options_.save_path.empty()) {
        save_ = std::fopen(options_.save_path.c_str(), "wb");
        if (save_ == nullptr) {
            error = "cannot create " + options_.save_path;
            return false;
        }
    }
    // Resets what the end of an earlier run() left behind, a set flag and a closed queue, before
    // the new threads look at them. The counters are not reset and go on adding up.
    stop_requested_ = false;
    queue_.reopen();
    std::thread consumer([this] { consumer_loop(); });
    std::thread reporter([this] { reporter_loop(); });
    std::thread connection([this] {
        session::run_connection_loop(*this, core_, clock_, keyframe_request_pending_,
                                     session::ConnectionLoopSettings{options_.port});
    });
    if (options_.duration_s > 0) {
        wait_for_stop(static_cast<int>(options_.duration_s * 1000));
    } else {
        wait_for_stop(INT32_MAX);
    }
    // Needed whatever ended the wait: after a timeout nothing has set the flag yet, and the
    // connection limit sets it without shutting the connection down.
    stop();
    // The connection thread feeds the queue, so it is joined before the queue is closed. Only
    // after the consumer has ended may the save file be closed.
    connection.join();
    queue_.close();
    consumer.join();
    reporter.join();
    set_state(session::SessionState::stopped, "Stopped");
    if (save_ != nullptr) {
        std::fclose(save_);
        save_ = nullptr;
    }
    return true;
}

ProbeSummary StreamProbe::summary() const {
    ProbeSummary s;
    s.connections = connections_;
    s.reconnects = reconnects_;
    s.consumed_units = consumed_;
    s.socket_bytes = socket_bytes_;
    s.clock_samples_rejected = rejected_samples_;
    s.keyframe_requests_sent = keyframe_requests_sent_;
    {
        std::lock_guard lock(mutex_);
        s.saved_pts_us = saved_pts_;
    }
    // mutex_ is released around these calls because the core reports events to on_event(), which
    // takes it. Holding it here could deadlock if the core has a lock of its own.
    s.core = core_.stats();
    s.queue = queue_.stats();
    s.last_config = core_.current_stream_config();
    s.clock_offset_us = clock_.offset_us();
    s.clock_round_trip_us = clock_.best_round_trip_us();
    std::lock_guard lock(mutex_);
    s.events = events_;
    s.event_texts = event_texts_;
    s.disconnect_reasons = disconnect_reasons_;
    s.last_state = std::string(session::state_name(state_));
    s.last_message = message_;
    s.queue_latency_samples = queue_latency_us_.size();
    s.queue_latency_p50_us = percentile(queue_latency_us_, 0.5);
    s.queue_latency_p99_us = percentile(queue_latency_us_, 0.99);
    s.streaming_seconds = streaming_seconds_;
    return s;
}

void StreamProbe::print_summary(FILE* out) const {
    const ProbeSummary s = summary();
    // The average covers time spent connected, not total run time: 25,000,000 bytes over 20
    // connected seconds give 10 Mbit/s. Without connected time it is 0, which avoids a division by
    // zero.
    const double mbps =
        s.streaming_seconds > 0 ? static_cast<double>(s.socket_bytes) * 8 / 1e6 / s.streaming_seconds : 0;
    std::string reasons;
    for (const auto& r : s.disconnect_reasons) {
        // Builds the inside of the JSON array; with no disconnects it stays empty and prints as
        // [].
        if (!reasons.empty()) reasons += ',';
        reasons += quoted(r);
    }
    std::fprintf(out,
                 "{\"summary\":{\"connections\":%" PRIu64 ",\"reconnects\":%" PRIu64 ",\"bytes\":%" PRIu64
                 ",\"mbps\":%.3f,\"access_units\":%" PRIu64 ",\"keyframes\":%" PRIu64 ",\"consumed\":%" PRIu64
                 ",\"gaps\":%" PRIu64 ",\"missing\":%" PRIu64 ",\"reorders\":%" PRIu64 ",\"invalid\":%" PRIu64
                 ",\"idr_cadence_warnings\":%" PRIu64 ",\"queue_pushed\":%" PRIu64
                 ",\"queue_dropped\":%" PRIu64 ",\"queue_flushed\":%" PRIu64
                 ",\"keyframe_requests_sent\":%" PRIu64 ",\"clock_samples_rejected\":%" PRIu64
                 ",\"receive_to_queued_us\":{\"p50\":%.2f,\"p99\":%.2f,"
                 "\"samples\":%" PRIu64 "},\"disconnects\":[%s]}}\n",
                 s.connections, s.reconnects, s.socket_bytes, mbps, s.core.access_units, s.core.keyframes,
                 s.consumed_units, s.core.sequence_gaps, s.core.missing_access_units,
                 s.core.reordered_or_duplicate, s.core.invalid_access_units, s.core.idr_cadence_warnings,
                 s.queue.pushed, s.queue.dropped, s.queue.flushed, s.keyframe_requests_sent,
                 s.clock_samples_rejected, s.queue_latency_p50_us, s.queue_latency_p99_us,
                 s.queue_latency_samples, reasons.c_str());
}

}  // namespace velmo::tools
