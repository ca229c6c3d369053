/*
 * Streams video to one receiver at a time over a loopback socket. Once listen() has succeeded,
 * run() accepts connections and serve() takes each through a handshake, a configuration message
 * and a loop that builds, sends and paces access units. Incoming data is read in pump(), which the
 * waits call in short slices, so requests are answered between units on the same thread and reach
 * the sending side through fields such as keyframe_requested_. Faults are looked up by kind and
 * unit at the step they disturb. A false return from a sending or waiting helper ends the
 * connection, while the counters live in the simulator and outlast it.
 */
#include "tools/phone_sim/phone_simulator.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/byte_order.h"
#include "core/stream_config.h"
#include "core/wire_message.h"
#include "core/wire_receive_buffer.h"
#include "tools/phone_sim/annexb_file_source.h"

namespace velmo::tools {

namespace {

using core::MessageType;
using Clock = std::chrono::steady_clock;

// The common time base for capture times, clock answers and due times, before any phone offset.
// Being steady, it does not jump when the system time is changed.
std::uint64_t steady_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// Builds a fixed part of 28 bytes, with its numbers in big-endian order, followed by the parameter
// sets. The order of the appends is the wire layout, so moving or resizing one shifts everything
// after it.
Bytes stream_config_payload(const H264StreamParams& stream, std::uint32_t bitrate,
                            const Bytes& parameter_sets) {
    Bytes out{'H', '2', '6', '4'};
    core::append_be<std::uint16_t>(out, stream.width);
    core::append_be<std::uint16_t>(out, stream.height);
    core::append_be<std::uint32_t>(out, stream.fps_numerator);
    core::append_be<std::uint32_t>(out, stream.fps_denominator);
    core::append_be<std::uint32_t>(out, bitrate);
    core::append_be<std::uint32_t>(out, core::kPtsTimescale);
    out.push_back(0);
    out.push_back(0);
    // The length travels in 16 bits, so the parameter sets must stay within 65535 bytes.
    core::append_be<std::uint16_t>(out, static_cast<std::uint16_t>(parameter_sets.size()));
    out.insert(out.end(), parameter_sets.begin(), parameter_sets.end());
    return out;
}

// Reads the argument of a resize fault. On false the stream keeps its old size; the bound of 8192
// keeps both casts within 16 bits.
bool parse_size(const std::string& text, H264StreamParams& stream) {
    unsigned width = 0, height = 0;
    if (std::sscanf(text.c_str(), "%ux%u", &width, &height) != 2 || width == 0 || height == 0 ||
        width > 8192 || height > 8192) {
        return false;
    }
    stream.width = static_cast<std::uint16_t>(width);
    stream.height = static_cast<std::uint16_t>(height);
    return true;
}

}  // namespace

std::unique_ptr<UnitSource> make_unit_source(const PhoneSimOptions& options, const H264StreamParams& stream,
                                             std::string& error) {
    error.clear();
    // The size and rate reach the test pattern alone. A file is streamed as it is, so the
    // announced size has to be set to match it.
    if (options.file.empty()) return std::make_unique<TestPatternEncoder>(stream);
    auto source = std::make_unique<AnnexBFileSource>();
    if (!source->load(options.file, error)) return nullptr;
    return source;
}

// One accepted connection: the handshake, then paced access units with the scripted faults,
// answering clock-sync and keyframe requests as they arrive.
class PhoneSimulator::Connection {
public:
    // Keeps references to the simulator and its options, so it must not outlive the simulator.
    Connection(PhoneSimulator& sim, session::TcpSocket socket, bool with_faults)
        : sim_(sim), options_(sim.options_), socket_(std::move(socket)), with_faults_(with_faults) {}

    void serve() {
        std::string error;
        // A private copy, so a resize fault changes this connection and the next one starts from
        // the configured size again.
        stream_ = options_.stream;
        source_ = make_unit_source(options_, stream_, error);
        if (!source_) return log("source: " + error);
        // Bits 0 and 1 hold the quarter turns and bit 2 the mirroring: three turns with mirroring
        // give 3 | 4 = 7.
        extra_ =
            static_cast<std::uint64_t>(options_.rotation_quarter_turns & 3) | (options_.mirror ? 4u : 0u);
        // The receiver speaks first: hello, keyframe request, clock-sync request.
        const auto handshake_deadline = Clock::now() + std::chrono::seconds(10);
        // The three messages may come in any order, as pump() just records which were seen.
        // Waiting in slices of 50 ms lets the deadline be checked even when the receiver stays
        // silent.
        while (!(saw_hello_ && saw_keyframe_request_ && saw_clock_request_)) {
            if (Clock::now() > handshake_deadline) return log("handshake timed out");
            if (!pump(std::chrono::milliseconds(50))) return;
        }
        // Withholds the configuration but keeps reading and answering, so the receiver sees a live
        // connection that never starts streaming. It lasts until the connection ends or a stop is
        // requested.
        if (fault(Fault::Kind::no_config)) {
            while (pump(std::chrono::milliseconds(50))) {
            }
            return;
        }
        if (!send_config()) return;
        stream_units();
    }

private:
    void log(const std::string& text) const {
        if (options_.verbose) std::fprintf(stderr, "phone_sim: %s\n", text.c_str());
    }

    // The sum is done in signed numbers so that a negative offset subtracts: 9000000 with an
    // offset of -5000000 gives 4000000.
    std::uint64_t phone_now_us() const {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(steady_us()) + options_.clock_offset_us);
    }

    // Without a unit, a fault of this kind matches whatever unit it names, which suits faults that
    // cover the whole connection. Returns null for connections that are to run without faults.
    const Fault* fault(Fault::Kind kind, std::optional<std::uint64_t> unit = std::nullopt) const {
        if (!with_faults_) return nullptr;
        for (const Fault& f : options_.faults)
            if (f.kind == kind && (!unit || f.unit == *unit)) return &f;
        return nullptr;
    }

    bool send(const Bytes& bytes) {
        std::string error;
        if (!socket_.send_all(bytes, error)) {
            log(error);
            return false;
        }
        // Counted once the whole buffer was sent, headers included, so a failed send adds nothing.
        sim_.bytes_sent_ += bytes.size();
        return true;
    }

    bool send_message(MessageType type, const Bytes& payload, std::uint16_t flags = 0,
                      std::uint64_t sequence = 0, std::uint64_t pts = 0, std::uint64_t extra = 0) {
        core::WireHeader header;
        header.type = static_cast<std::uint8_t>(type);
        header.flags = flags;
        header.sequence = sequence;
        header.pts_us = pts;
        header.extra = extra;
        return send(core::encode_wire_message(header, payload));
    }

    // Announces the current stream_, source_ and extra_, so these must be updated before it is
    // called again for a rotation or a resize.
    bool send_config() {
        return send_message(
            MessageType::stream_config,
            stream_config_payload(stream_, options_.target_bitrate, source_->parameter_sets()), 0, 0, 0,
            extra_);
    }

    // Reads what the receiver sent and answers it; waits up to `wait` for data. Also sends
    // clock answers that have come due. False when the connection is over.
    bool pump(std::chrono::microseconds wait) {
        if (sim_.stop_requested_) return false;
        if (!send_due_clock_answers()) return false;
        // Rounded down to whole milliseconds: a wait of 500 microseconds becomes 0 and just polls.
        // Negative waits become 0 too.
        const int wait_ms = static_cast<int>(std::max<std::int64_t>(0, wait.count() / 1000));
        if (!socket_.wait_readable(wait_ms)) return send_due_clock_answers();
        std::uint8_t chunk[4096];
        std::size_t received = 0;
        std::string error;
        const auto result = socket_.receive(chunk, received, error);
        if (result == session::TcpSocket::Receive::closed || result == session::TcpSocket::Receive::error) {
            log(result == session::TcpSocket::Receive::closed ? "receiver closed the connection" : error);
            return false;
        }
        if (result == session::TcpSocket::Receive::timeout) return true;
        // A read may hold part of a message or several at once. The buffer keeps what is
        // incomplete until later reads finish it, so it has to live as long as the connection.
        if (!incoming_.append(std::span(chunk, received), error)) return false;
        while (auto message = incoming_.next_message(error)) {
            switch (static_cast<MessageType>(message->header.type)) {
                case MessageType::hello:
                    saw_hello_ = true;
                    break;
                case MessageType::keyframe_request:
                    saw_keyframe_request_ = true;
                    // Stays set until the next unit is built, so several requests arriving between
                    // two units lead to one keyframe, though each is counted.
                    keyframe_requested_ = true;
                    ++sim_.keyframe_requests_;
                    break;
                case MessageType::clock_sync_request:
                    saw_clock_request_ = true;
                    ++sim_.clock_sync_requests_;
                    queue_clock_answer(message->header.extra);
                    break;
                default:
                    break;
            }
        }
        // The loop above ends both when no full message is left and when one is malformed; the
        // error text tells the two apart.
        if (!error.empty()) {
            log("receiver sent a bad message: " + error);
            return false;
        }
        return send_due_clock_answers();
    }

    // A slow answer models delay on the way (the phone stamps it when it finally handles it),
    // so the receiver sees a long round trip; a wrong one echoes a time it never sent.
    void queue_clock_answer(std::uint64_t pc_send_us) {
        std::uint64_t delay_us = 0;
        // The argument is in milliseconds: 250 delays the answer by 250000 microseconds.
        if (const Fault* slow = fault(Fault::Kind::clock_slow)) delay_us = std::stoull(slow->argument) * 1000;
        const std::uint64_t echo = fault(Fault::Kind::clock_wrong) ? pc_send_us + 1 : pc_send_us;
        // Nothing is sent here. Without a delay the answer is already due, so the send at the end
        // of the same pump() delivers it.
        pending_clock_.push_back({steady_us() + delay_us, echo});
    }

    bool send_due_clock_answers() {
        const std::uint64_t now = steady_us();
        for (auto it = pending_clock_.begin(); it != pending_clock_.end();) {
            // An answer that is not yet due is stepped over, so it does not hold back others
            // behind it.
            if (it->due_us > now) {
                ++it;
                continue;
            }
            Bytes payload;
            core::append_be<std::uint64_t>(payload, it->echo);
            // Both times are taken when the answer goes out, not when the request came in, so a
            // delayed answer shows up as travel time instead of time spent in the phone.
            std::uint64_t phone_receive = phone_now_us();
            std::uint64_t phone_send = phone_now_us();
            // Makes the send time one microsecond earlier than the receive time: a clock reading
            // of 1000 yields receive 1001 and send 1000.
            if (fault(Fault::Kind::clock_reversed)) {
                phone_send = phone_receive;
                phone_receive = phone_send + 1;
            }
            core::append_be<std::uint64_t>(payload, phone_receive);
            core::append_be<std::uint64_t>(payload, phone_send);
            if (!send_message(MessageType::clock_sync_response, payload)) return false;
            it = pending_clock_.erase(it);
        }
        return true;
    }

    // Waits until `until`, answering the receiver meanwhile.
    bool wait_until(Clock::time_point until) {
        while (Clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
            // Slices of at most 20 ms let delayed clock answers and stop requests be handled
            // during a long wait.
            if (!pump(std::min(left, std::chrono::microseconds(20000)))) return false;
        }
        // Runs even if the time had already passed, so a sender that is behind schedule still
        // reads requests.
        return pump(std::chrono::microseconds(0));
    }

    // Applies the faults that come before unit u; false ends the connection.
    bool before_unit(std::uint64_t u) {
        // The order matters when several faults name the same unit: a close prevents the rest, and
        // a duplicate is sent after any new configuration.
        if (fault(Fault::Kind::close, u)) {
            log("closing abruptly as scripted");
            return false;
        }
        if (const Fault* stall = fault(Fault::Kind::stall, u)) {
            if (!wait_until(Clock::now() + std::chrono::milliseconds(std::stoll(stall->argument))))
                return false;
        }
        if (const Fault* error = fault(Fault::Kind::remote_error, u)) {
            if (!send_message(MessageType::remote_error,
                              Bytes(error->argument.begin(), error->argument.end()))) {
                return false;
            }
        }
        if (const Fault* rotate = fault(Fault::Kind::rotate, u)) {
            // Replaces the turns and keeps the mirror bit: 5 (mirrored, one turn) with argument 2
            // becomes 4 | 2 = 6.
            extra_ = (extra_ & 4u) | (std::stoull(rotate->argument) & 3u);
            keyframe_requested_ = true;
            if (!send_config()) return false;
        }
        if (const Fault* resize = fault(Fault::Kind::resize, u)) {
            std::string error;
            // The new source starts from its beginning. If the size cannot be parsed, the present
            // source stays, but a keyframe and a configuration still follow.
            if (parse_size(resize->argument, stream_)) source_ = make_unit_source(options_, stream_, error);
            if (!source_) return false;
            keyframe_requested_ = true;
            if (!send_config()) return false;
        }
        // Resends the exact bytes, so the sequence number repeats too. It adds to the byte count
        // but not to the unit count, and before the first unit there is nothing to repeat.
        if (fault(Fault::Kind::duplicate, u) && !last_unit_.empty() && !send(last_unit_)) return false;
        return true;
    }

    Bytes build_unit(std::uint64_t u, std::uint64_t sequence, bool& keyframe) {
        const double fps = static_cast<double>(stream_.fps_numerator) / stream_.fps_denominator;
        // Rounds the interval to whole units: 30 fps and 1000 ms give 30, so without requests
        // keyframes are asked for at units 0, 30, 60. The minimum of 1 turns an interval of 0 into
        // a keyframe every time.
        const std::uint64_t idr_every = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(fps * options_.idr_interval_ms / 1000.0 + 0.5));
        keyframe = keyframe_requested_ || frames_since_idr_ + 1 >= idr_every || u == 0;
        keyframe_requested_ = false;
        frames_since_idr_ = keyframe ? 0 : frames_since_idr_ + 1;
        // The byte share of one frame: 8000000 bits per second at 30 fps gives 33333 bytes.
        // Keyframes are not padded.
        const std::size_t filler_to = options_.pad_to_bitrate && !keyframe
                                          ? static_cast<std::size_t>(options_.target_bitrate / 8 / fps)
                                          : 0;
        // The picture is "captured" now: its time code and its pts are the same instant.
        const std::uint64_t captured_us = steady_us();
        // Must come before next(), because the code is drawn into the picture that next()
        // produces.
        if (options_.time_code) source_->set_time_code(TimeCodeValue{captured_us, pictures_++});
        SourceUnit unit = source_->next(keyframe, filler_to);
        // The source has the last word on what it delivered, so the flag and the keyframe count
        // follow the unit and not the request.
        keyframe = unit.keyframe;
        std::uint16_t flags = keyframe ? core::kKeyframeFlag : 0;
        // Flips the flag, so a keyframe loses it and an ordinary unit gains it. The caller's
        // keyframe value stays true to the picture.
        if (fault(Fault::Kind::keyframe_flag, u)) flags ^= core::kKeyframeFlag;
        if (fault(Fault::Kind::invalid_annex_b, u)) unit.bytes.erase(unit.bytes.begin());  // 00 00 01 ...
        const std::uint64_t capture =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(captured_us) + options_.clock_offset_us);
        core::WireHeader header;
        header.type = static_cast<std::uint8_t>(MessageType::access_unit);
        header.flags = flags;
        header.sequence = sequence;
        header.pts_us = capture;
        // Taken after encoding, so it lies later than the capture time by however long the picture
        // took to produce.
        header.extra = phone_now_us();
        Bytes message = core::encode_wire_message(header, unit.bytes);
        // Header faults are applied to the finished message, so the encoder works on valid input
        // and just the chosen bytes differ.
        if (fault(Fault::Kind::bad_magic, u)) message[0] = 'X';
        if (fault(Fault::Kind::bad_version, u)) message[4] = 2;
        if (fault(Fault::Kind::oversized, u)) {
            // Sends the header alone, with the length field at byte 12 claiming one byte more than
            // the allowed maximum.
            message.resize(core::kWireHeaderSize);
            Bytes length;
            core::append_be<std::uint32_t>(length, core::kMaxWirePayload + 1);
            std::copy(length.begin(), length.end(), message.begin() + 12);
        }
        return message;
    }

    void stream_units() {
        // Worked out once from the rate, about 33.3 ms at 30/1. A resize fault changes only the
        // picture size, so it stays valid.
        const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(stream_.fps_denominator) / stream_.fps_numerator));
        auto next_due = Clock::now();
        std::uint64_t sequence = 1;
        for (std::uint64_t u = 0; options_.units_per_connection == 0 || u < options_.units_per_connection;
             ++u) {
            if (!before_unit(u)) return;
            // Skips numbers before this unit: if it was due to be 10 and the argument is 5, it
            // goes out as 15 and the next as 16.
            if (const Fault* gap = fault(Fault::Kind::sequence_gap, u))
                sequence += std::stoull(gap->argument);
            bool keyframe = false;
            Bytes message = build_unit(u, sequence++, keyframe);
            if (fault(Fault::Kind::reorder, u)) {
                // Swap this unit with the next one.
                bool next_keyframe = false;
                // Both units are built in stream order and just the sends are swapped, so numbers
                // 8 and 9 reach the receiver as 9, 8. Faults applied by before_unit() are not
                // looked up for the second one.
                Bytes next = build_unit(u + 1, sequence++, next_keyframe);
                if (!send(next)) return;
                count_unit(next_keyframe);
                // The following unit has already gone out, so the loop must step over it.
                ++u;
            }
            if (!send(message)) return;
            count_unit(keyframe);
            last_unit_ = std::move(message);
            if (options_.paced) {
                // A phone captures in real time: after a stall it carries on, it does not burst.
                next_due = std::max(next_due + interval, Clock::now() - interval);
                if (!wait_until(next_due)) return;
            } else if (!pump(std::chrono::microseconds(0))) {
                // Unpaced sending still polls once per unit, since otherwise requests and stop()
                // would go unnoticed until the end.
                return;
            }
        }
        log("unit limit reached; closing");
    }

    void count_unit(bool keyframe) {
        ++sim_.units_sent_;
        if (keyframe) ++sim_.keyframes_sent_;
    }

    struct ClockAnswer {
        // On the PC's steady clock, without the phone offset, because it is compared with
        // steady_us().
        std::uint64_t due_us;
        std::uint64_t echo;
    };

    PhoneSimulator& sim_;
    const PhoneSimOptions& options_;
    session::TcpSocket socket_;
    const bool with_faults_;
    H264StreamParams stream_;
    std::unique_ptr<UnitSource> source_;
    std::uint64_t extra_ = 0;
    core::WireReceiveBuffer incoming_;
    bool saw_hello_ = false;
    bool saw_keyframe_request_ = false;
    bool saw_clock_request_ = false;
    // Set by the receiver's request and by the rotate and resize faults, and cleared when a unit
    // is built.
    bool keyframe_requested_ = false;
    std::uint64_t frames_since_idr_ = 0;
    std::uint32_t pictures_ = 0;  // the time code's frame counter
    std::vector<ClockAnswer> pending_clock_;
    Bytes last_unit_;
};

PhoneSimulator::PhoneSimulator(PhoneSimOptions options) : options_(std::move(options)) {}

bool PhoneSimulator::listen(std::string& error) {
    listener_ = session::TcpSocket::listen_loopback(options_.port, error);
    if (!listener_.valid()) return false;
    // Asks the socket for its port, since a configured 0 is replaced by a free one when binding.
    port_ = listener_.local_port();
    return true;
}

void PhoneSimulator::run() {
    while (!stop_requested_) {
        // Checked before accepting, so the simulator returns right after the last allowed
        // connection ends.
        if (options_.max_connections > 0 &&
            connections_ >= static_cast<std::uint64_t>(options_.max_connections))
            break;
        std::string error;
        // Waits in steps of 100 so that the loop gets back to the stop flag while no receiver
        // connects.
        session::TcpSocket socket = listener_.accept(100, error);
        if (!socket.valid()) {
            if (!error.empty() && options_.verbose) std::fprintf(stderr, "phone_sim: %s\n", error.c_str());
            continue;
        }
        // Must be read before the count goes up: zero here means that this is the first
        // connection.
        const bool with_faults = connections_ == 0 || options_.faults_every_connection;
        ++connections_;
        if (options_.verbose) std::fprintf(stderr, "phone_sim: receiver connected\n");
        // The temporary lives until serve() returns, so connections are handled strictly one after
        // another and its socket is given up before the next accept.
        Connection(*this, std::move(socket), with_faults).serve();
    }
}

PhoneSimulator::Stats PhoneSimulator::stats() const {
    // Filled by position, so the order must match the fields of Stats. Each counter is read
    // separately, so during a run the values may belong to slightly different moments.
    return Stats{connections_,       units_sent_,          keyframes_sent_,
                 keyframe_requests_, clock_sync_requests_, bytes_sent_};
}

}  // namespace velmo::tools
