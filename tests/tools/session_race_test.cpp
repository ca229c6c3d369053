// The connection loop and the session's bookkeeping on real threads against the simulator,
// with stop arriving at every phase (connecting, handshake, streaming, back-off) while another
// thread reads the status. Run under ThreadSanitizer in the native-tsan build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "session/connection_loop.h"
#include "session/session_book.h"
#include "session/tcp_loop_connection.h"
#include "tools/phone_sim/phone_simulator.h"

namespace velmo::session {
namespace {

// The Windows session's threads and locks, on the portable parts only (no tunnel, no log file).
class LoopSession : private ConnectionLoopHost, private SessionEffects {
public:
    // Only the port is stored; no thread or socket exists until start().
    explicit LoopSession(std::uint16_t port) : port_(port) {}
    // stop() joins both threads while the members they use still exist. Destroying a std::thread
    // that is still joinable would end the program.
    ~LoopSession() override { stop(); }

    void start() {
        // Cleared before either thread exists, so that the new connection loop cannot read the
        // previous run's stop request and end at once.
        stop_requested_ = false;
        // The previous stop() closed the queue, so it has to be open again before the decoder
        // thread starts to pop.
        queue_.reopen();
        decoder_ = std::thread([this] {
            core::AccessUnit unit;
            while (queue_.pop(unit)) ++consumed;
        });
        connection_thread_ = std::thread(
            [this] { run_connection_loop(*this, core_, clock_, book_.keyframe_request_pending, {port_}); });
    }
    void stop() {
        // The exchange lets one caller carry out the shutdown. A repeated stop, or a stop before
        // the first start, finds the flag already true and returns without touching the threads.
        if (stop_requested_.exchange(true)) return;
        {
            // This lock pairs with attach(). Either attach() runs first and the pointer is seen
            // here, or it runs later and refuses because the flag is already set. Holding the lock
            // also keeps detach() from clearing the pointer between the check and the shutdown.
            std::lock_guard lock(socket_mutex_);
            if (connection_ != nullptr) connection_->shutdown_both();
        }
        {
            // The flag is set outside this mutex. Taking the mutex before notifying means that a
            // waiter which has just read false is already asleep; otherwise the notification could
            // fall between its check and its sleep, and the back-off would last its full time.
            std::lock_guard lock(stop_mutex_);
            stop_condition_.notify_all();
        }
        // The order matters: the connection loop ends first, then closing the queue releases the
        // decoder from pop(), and the state is set last so that no late set_state() from the loop
        // can replace it.
        if (connection_thread_.joinable()) connection_thread_.join();
        queue_.close();
        if (decoder_.joinable()) decoder_.join();
        book_.set_state(SessionState::stopped, "Stopped");
    }
    SessionStatus status() const { return book_.status(core_, queue_); }
    StreamMode stream_mode() const { return book_.stream_mode(); }

    std::atomic<std::uint64_t> consumed{0};

private:
    bool stop_requested() const override { return stop_requested_; }
    // Returns true as soon as a stop is requested and false when the time runs out. The predicate
    // covers spurious wake-ups and a stop that came before the wait began.
    bool wait_for_stop(int ms) override {
        std::unique_lock lock(stop_mutex_);
        stop_condition_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [this] { return stop_requested_.load(); });
        return stop_requested_;
    }
    std::unique_ptr<LoopConnection> connect(std::string& error) override {
        return TcpLoopConnection::connect_loopback(port_, error);
    }
    bool attach(LoopConnection& connection) override {
        std::lock_guard lock(socket_mutex_);
        // Refusing here closes the gap in which stop() found no connection to shut down while
        // connect() was still at work.
        if (stop_requested_) return false;
        connection_ = &connection;
        return true;
    }
    void detach(LoopConnection& connection) override {
        std::lock_guard lock(socket_mutex_);
        if (connection_ == &connection) connection_ = nullptr;
    }
    void set_state(SessionState state, std::string message) override {
        book_.set_state(state, std::move(message));
    }
    void connection_began() override { book_.reset_for_connection(); }
    void stream_lost() override { queue_.discard_until_idr(); }
    void log(std::string_view, std::string_view, std::span<const LogField>) override {}
    void clear_preview() override {}
    void count_socket_bytes(std::size_t bytes) override { book_.counters.socket_bytes += bytes; }
    std::uint64_t reconnects() const override { return book_.counters.reconnects; }
    void count_reconnect() override { ++book_.counters.reconnects; }

    const std::uint16_t port_;
    SessionBook book_{*this};
    // Declared before core_, which takes a reference to it in its initializer.
    core::DecodeQueue queue_{kDecodeQueueItems, kDecodeQueueBytes};
    core::ReceiverCore core_{queue_,
                             [this](const core::ReceiverEvent& e) { book_.on_receiver_event(e, core_); },
                             core::kIdrCadenceToleranceUs};
    ClockSync clock_;
    std::mutex socket_mutex_;
    LoopConnection* connection_ = nullptr;  // guarded by socket_mutex_
    std::mutex stop_mutex_;
    std::condition_variable stop_condition_;
    // Starts true, the same as after a stop, so destroying a session that was never started does
    // nothing.
    std::atomic<bool> stop_requested_{true};
    std::thread connection_thread_;
    std::thread decoder_;
};

// One session object is restarted for every delay, while a single reader thread polls it across
// all the runs and the gaps between them.
TEST(SessionRace, StopRacesEveryPhase) {
    std::string error;
    ASSERT_TRUE(TcpSocket::start_networking(error)) << error;
    tools::PhoneSimOptions options;
    options.port = 0;
    options.stream = tools::H264StreamParams{64, 48, 120, 1};
    // At 120 FPS, 12 units last about 100 ms, so the shorter delays end inside a connection and
    // the longer ones reach the pause or a later connection.
    options.units_per_connection = 12;  // short connections: every phase comes round often
    tools::PhoneSimulator sim(options);
    ASSERT_TRUE(sim.listen(error)) << error;
    std::thread server([&] { sim.run(); });

    LoopSession session(sim.port());
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::uint64_t last_bytes = 0;
        while (reading) {
            const SessionStatus s = session.status();
            // The reader keeps its last value across restarts, so neither start() nor
            // connection_began() may clear the byte count.
            EXPECT_GE(s.counters.socket_bytes, last_bytes) << "counters never go back";
            last_bytes = s.counters.socket_bytes;
            (void)session.stream_mode();
        }
    });
    // Stop after ever longer runs: before the connect, inside the handshake, while streaming,
    // and in the pause after the phone hangs up.
    for (int delay_ms : {0, 0, 1, 2, 5, 10, 20, 40, 80, 120, 200, 300}) {
        session.start();
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        session.stop();
        EXPECT_EQ(session.status().state, SessionState::stopped);
    }
    // And once until units flow, however slow the machine.
    session.start();
    // The deadline keeps a broken stream from hanging the test. consumed adds up over all the
    // runs, so units from an earlier run also satisfy the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (session.consumed == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    session.stop();
    // The reader uses the session by reference and has to be joined before the session goes out of
    // scope.
    reading = false;
    reader.join();
    EXPECT_GT(session.status().counters.socket_bytes, 0u);
    EXPECT_GT(session.consumed.load(), 0u);
    sim.stop();
    server.join();
}

}  // namespace
}  // namespace velmo::session
