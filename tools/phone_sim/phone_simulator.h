// Plays the phone's side of the wire protocol on 127.0.0.1, with scripted faults.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/tcp_socket.h"
#include "tools/phone_sim/faults.h"
#include "tools/phone_sim/h264_writer.h"

namespace velmo::tools {

using session::TcpSocket;

struct PhoneSimOptions {
    std::uint16_t port = 57321;  // 0 picks a free port
    H264StreamParams stream;
    std::uint8_t rotation_quarter_turns = 0;
    bool mirror = false;
    std::uint32_t idr_interval_ms = 1000;
    std::int64_t clock_offset_us = 0;        // phone clock minus PC clock
    std::uint32_t target_bitrate = 8000000;  // announced in the stream configuration
    bool pad_to_bitrate = false;             // pad ordinary frames with filler to reach it
    std::string file;                        // Annex B file instead of the test pattern
    std::vector<Fault> faults;
    bool faults_every_connection = false;    // otherwise faults apply to the first connection only
    bool paced = true;                       // false: send as fast as the socket takes it
    std::uint64_t units_per_connection = 0;  // close after this many (0: no limit)
    int max_connections = 0;                 // return after this many (0: no limit)
    bool verbose = false;
    // Every picture carries its capture time on this PC's steady clock (the pts before the
    // clock offset) and a frame counter, for the camera probe to read back.
    bool time_code = false;
};

class PhoneSimulator {
public:
    explicit PhoneSimulator(PhoneSimOptions options);

    // Binds the listening socket; false with an error.
    bool listen(std::string& error);
    std::uint16_t port() const { return port_; }

    // Serves connections one after another until stop() or max_connections.
    void run();
    // Any thread.
    void stop() { stop_requested_ = true; }

    struct Stats {
        std::uint64_t connections = 0;
        std::uint64_t units_sent = 0;
        std::uint64_t keyframes_sent = 0;
        std::uint64_t keyframe_requests = 0;
        std::uint64_t clock_sync_requests = 0;
        std::uint64_t bytes_sent = 0;
    };
    Stats stats() const;

private:
    class Connection;

    PhoneSimOptions options_;
    session::TcpSocket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> units_sent_{0};
    std::atomic<std::uint64_t> keyframes_sent_{0};
    std::atomic<std::uint64_t> keyframe_requests_{0};
    std::atomic<std::uint64_t> clock_sync_requests_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
};

// Builds the access-unit source the options ask for; nothing with an error.
std::unique_ptr<UnitSource> make_unit_source(const PhoneSimOptions& options, const H264StreamParams& stream,
                                             std::string& error);

}  // namespace velmo::tools
