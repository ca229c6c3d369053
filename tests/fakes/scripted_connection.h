// A connection-loop host on a virtual clock, for tests: connection attempts, tunnel starts and
// what each connection receives are scripted; waits, states, records and sent bytes are recorded.
// Waits never sleep: they advance the clock. The loop stops when the script runs out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/wire_message.h"
#include "session/connection_loop.h"

namespace velmo::session::test {

struct ScriptedStep {
    enum class Kind { data, timeout, closed, error, stop };
    Kind kind = Kind::timeout;
    std::vector<std::uint8_t> bytes;  // data
    std::string error;                // error
    std::int64_t takes_ms = 0;        // virtual time the receive takes (a time-out takes 500)
    Kind then = Kind::timeout;        // stop: what the receive returns after the stop
    std::int64_t stop_at_ms = 0;      // stop: when it comes, after the receive began

    static ScriptedStep data(std::vector<std::uint8_t> b, std::int64_t ms = 1) {
        return {Kind::data, std::move(b), {}, ms};
    }
    static ScriptedStep timeout() { return {Kind::timeout, {}, {}, 500}; }
    static ScriptedStep closed() { return {Kind::closed, {}, {}, 1}; }
    static ScriptedStep failed(std::string text) { return {Kind::error, {}, std::move(text), 1}; }
    // Requests stop (as the UI thread would) stop_at_ms into a receive that then returns then
    // (a time-out by default: a socket shutdown that did not wake it) after takes_ms in all.
    static ScriptedStep stop(Kind then = Kind::timeout, std::int64_t stop_at_ms = 0, std::int64_t takes_ms = 500) {
        return {Kind::stop, {}, {}, takes_ms, then, stop_at_ms};
    }
};

struct ScriptedConnectionPlan {
    std::vector<ScriptedStep> steps;  // after the last one the connection reports "closed"
    int fail_send_at = -1;            // 0-based index of a send that fails, -1 none
    std::string send_error = "send failed (Winsock 10054)";
};

class ScriptedHost : public ConnectionLoopHost {
public:
    struct Attempt {
        std::optional<ScriptedConnectionPlan> plan;  // nothing: connect fails with error
        std::string error = "connect failed (Winsock 10061)";
    };
    struct Record {
        std::string level, event;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    struct State {
        SessionState state;
        std::string message;
        bool operator==(const State&) const = default;
    };

    // Script.
    std::deque<Attempt> attempts;
    struct TunnelResult {
        TunnelStart kind;
        std::string text;  // the failure's
    };
    std::deque<TunnelResult> tunnel_results;
    bool use_tunnel = false;
    bool stop_on_attach = false;  // stop arrives while connecting

    // Recorded.
    std::int64_t now_ns = 1'000'000'000;
    std::vector<int> waits_ms;
    std::vector<State> states;
    std::vector<Record> records;
    std::vector<std::vector<std::uint8_t>> sent;  // every send, in order, across connections
    std::vector<std::string> ended_reasons;
    std::uint64_t connections_begun = 0;
    std::uint64_t streams_lost = 0;
    std::uint64_t socket_bytes = 0;
    std::uint64_t reconnect_count = 0;
    int tunnel_starts = 0;
    int tunnel_stops = 0;
    bool tunnel_up = false;
    std::atomic<bool> stop{false};
    std::int64_t stop_ns = 0;  // set by a stop step

    bool stop_requested() const override { return stop; }
    std::int64_t stop_requested_ns() const override { return stop_ns; }
    bool wait_for_stop(int ms) override {
        waits_ms.push_back(ms);
        now_ns += static_cast<std::int64_t>(ms) * 1'000'000;
        if (attempts.empty() && (!use_tunnel || tunnel_up || tunnel_results.empty())) stop = true;
        return stop;
    }
    std::int64_t steady_ns() override { return now_ns; }
    std::uint64_t monotonic_us() override { return static_cast<std::uint64_t>(now_ns / 1000); }

    // A started tunnel stays up until the loop stops it; then the next scripted result counts.
    bool tunnel_needed() override { return use_tunnel && !tunnel_up && !tunnel_results.empty(); }
    TunnelStart start_tunnel(std::string& error) override {
        ++tunnel_starts;
        const TunnelResult result = tunnel_results.front();
        tunnel_results.pop_front();
        error = result.text;
        tunnel_up = result.kind == TunnelStart::started;
        return result.kind;
    }
    bool tunnel_used() const override { return use_tunnel; }
    void stop_tunnel() override {
        tunnel_up = false;
        ++tunnel_stops;
    }

    std::unique_ptr<LoopConnection> connect(std::string& error) override;
    bool attach(LoopConnection&) override {
        if (stop_on_attach) stop = true;
        return !stop;
    }
    void detach(LoopConnection&) override {}
    void set_state(SessionState state, std::string message) override {
        states.push_back({state, std::move(message)});
    }
    void connection_began() override { ++connections_begun; }
    void connection_ended(const std::string& reason) override { ended_reasons.push_back(reason); }
    void stream_lost() override { ++streams_lost; }
    void log(std::string_view level, std::string_view event, std::span<const LogField> fields) override {
        Record r{std::string(level), std::string(event), {}};
        for (const auto& f : fields) r.fields.emplace_back(std::string(f.key), std::string(f.value));
        records.push_back(std::move(r));
    }
    void count_socket_bytes(std::size_t bytes) override { socket_bytes += bytes; }
    std::uint64_t reconnects() const override { return reconnect_count; }
    void count_reconnect() override { ++reconnect_count; }

    // Sends of one message type.
    std::size_t sent_of(core::MessageType type) const {
        std::size_t n = 0;
        for (const auto& bytes : sent)
            if (bytes.size() >= core::kWireHeaderSize && bytes[5] == static_cast<std::uint8_t>(type)) ++n;
        return n;
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.event);
        return out;
    }
};

class ScriptedConnection : public LoopConnection {
public:
    ScriptedConnection(ScriptedHost& host, ScriptedConnectionPlan plan)
        : host_(host), plan_(std::move(plan)) {}

    Receive receive(std::span<std::uint8_t> buffer, std::size_t& received, std::string& error) override {
        received = 0;
        error.clear();
        if (next_ >= plan_.steps.size()) return Receive::closed;
        ScriptedStep& step = plan_.steps[next_];
        const std::int64_t began_ns = host_.now_ns;
        host_.now_ns += step.takes_ms * 1'000'000;
        switch (step.kind) {
            case ScriptedStep::Kind::data: {
                // Honour the loop's room: hand over at most buffer.size() bytes per call.
                received = std::min(buffer.size(), step.bytes.size() - offset_);
                std::copy_n(step.bytes.begin() + static_cast<std::ptrdiff_t>(offset_), received,
                            buffer.begin());
                offset_ += received;
                if (offset_ == step.bytes.size()) {
                    offset_ = 0;
                    ++next_;
                }
                return Receive::data;
            }
            case ScriptedStep::Kind::timeout:
                ++next_;
                return Receive::timeout;
            case ScriptedStep::Kind::closed:
                ++next_;
                return Receive::closed;
            case ScriptedStep::Kind::error:
                ++next_;
                error = step.error;
                return Receive::error;
            case ScriptedStep::Kind::stop:
                ++next_;
                host_.stop = true;
                host_.stop_ns = began_ns + step.stop_at_ms * 1'000'000;
                return step.then == ScriptedStep::Kind::closed ? Receive::closed : Receive::timeout;
        }
        return Receive::closed;
    }
    bool send_all(std::span<const std::uint8_t> bytes, std::string& error) override {
        const int index = sends_++;
        if (index == plan_.fail_send_at) {
            error = plan_.send_error;
            return false;
        }
        host_.sent.emplace_back(bytes.begin(), bytes.end());
        return true;
    }
    void shutdown_both() override { ++shutdowns; }

    int shutdowns = 0;

private:
    ScriptedHost& host_;
    ScriptedConnectionPlan plan_;
    std::size_t next_ = 0;
    std::size_t offset_ = 0;
    int sends_ = 0;
};

inline std::unique_ptr<LoopConnection> ScriptedHost::connect(std::string& error) {
    if (attempts.empty()) {  // a script that ends on a started tunnel
        stop = true;
        error = "script over";
        return nullptr;
    }
    Attempt attempt = std::move(attempts.front());
    attempts.pop_front();
    if (!attempt.plan) {
        error = attempt.error;
        return nullptr;
    }
    return std::make_unique<ScriptedConnection>(*this, std::move(*attempt.plan));
}

}  // namespace velmo::session::test
