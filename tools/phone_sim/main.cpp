// velmo_phone_sim: the phone's side of the wire protocol for development and tests.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/cli_args.h"
#include "tools/phone_sim/phone_simulator.h"
#include "tools/stop_signal.h"

namespace {

void print_help() {
    // The whole text is one printf format whose single %s takes the fault list, so any literal
    // percent sign added to it must be written as %%.
    std::printf(
        "Usage: velmo_phone_sim [options]\n"
        "Plays the phone: listens on 127.0.0.1, answers the receiver's handshake with a stream\n"
        "configuration and streams H.264 access units at the stream's frame rate.\n\n"
        "  --port N               listening port (default 57321; 0 picks one and prints it)\n"
        "  --size WxH             picture size of the test pattern (default 1280x720)\n"
        "  --fps N[/D]            frame rate (default 30)\n"
        "  --rotation Q           clockwise quarter turns announced, 0-3 (default 0)\n"
        "  --mirror               announce horizontal mirroring\n"
        "  --idr-interval-ms MS   time between keyframes (default 1000)\n"
        "  --clock-offset-us US   phone clock minus PC clock (default 0)\n"
        "  --bitrate BPS          announced target bit rate (default 8000000)\n"
        "  --pad-to-bitrate       pad ordinary frames with filler data to reach --bitrate\n"
        "  --time-code            draw each picture's capture time and a frame counter into it\n"
        "                         (top-left cells; the capture time is this PC's steady clock in\n"
        "                         microseconds, on Windows the performance counter, the same clock\n"
        "                         velmo_camera_probe reads; pictures of at least 480x270)\n"
        "  --file PATH            stream an Annex B file instead of the test pattern (set --size)\n"
        "  --fault SPEC           inject a fault (repeatable), one of:\n%s"
        "  --faults-every-connection  apply faults on every connection, not only the first\n"
        "  --unpaced              send as fast as the socket allows\n"
        "  --units N              close each connection after N access units\n"
        "  --connections N        exit after N connections\n"
        "  --verbose              report connections and faults on stderr\n",
        velmo::tools::fault_help());
}

// Accepts "N" or "N/D": "25" gives 25/1 and "50/2" gives 50/2. Without a slash, find returns npos
// and substr(0, npos) takes the whole text as the numerator.
bool parse_fps(const std::string& text, velmo::tools::H264StreamParams& stream) {
    const auto slash = text.find('/');
    const auto numerator = velmo::tools::parse_unsigned(text.substr(0, slash), 1000);
    const auto denominator = slash == std::string::npos
                                 ? std::optional<std::uint64_t>(1)
                                 : velmo::tools::parse_unsigned(text.substr(slash + 1), 1001);
    // Zero is refused on both sides because the simulator later divides by each: the frame rate
    // divides by the denominator and the frame interval by the numerator. The stream is written
    // after this check, so a refused text leaves it unchanged.
    if (!numerator || !denominator || *numerator == 0 || *denominator == 0) return false;
    stream.fps_numerator = static_cast<std::uint32_t>(*numerator);
    stream.fps_denominator = static_cast<std::uint32_t>(*denominator);
    return true;
}

// The options that are followed by a value.
bool takes_value(const std::string& arg) {
    for (const char* name : {"--port", "--size", "--fps", "--rotation", "--idr-interval-ms", "--clock-offset-us",
                             "--bitrate", "--file", "--fault", "--units", "--connections"})
        if (arg == name) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmo::tools;
    PhoneSimOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        auto value = [&]() -> std::string { return argv[++i]; };
        auto number = [&](std::uint64_t max) -> std::optional<std::uint64_t> {
            return parse_unsigned(value(), max);
        };
        std::optional<std::uint64_t> n;
        std::string error;
        if (arg == "--help" || arg == "-h") {
            print_help();
            return 0;
        } else if (arg == "--mirror") {
            options.mirror = true;
        } else if (arg == "--pad-to-bitrate") {
            options.pad_to_bitrate = true;
        } else if (arg == "--faults-every-connection") {
            options.faults_every_connection = true;
        } else if (arg == "--unpaced") {
            options.paced = false;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--time-code") {
            options.time_code = true;
        } else if (!takes_value(arg)) {
            std::fprintf(stderr, "velmo_phone_sim: unknown option: %s (see --help)\n", arg.c_str());
            return 2;
        } else if (!has_value) {
            std::fprintf(stderr, "velmo_phone_sim: missing value after %s (see --help)\n", arg.c_str());
            return 2;
        } else if (arg == "--port" && (n = number(65535))) {
            options.port = static_cast<std::uint16_t>(*n);
        } else if (arg == "--size") {
            unsigned w = 0, h = 0;
            if (std::sscanf(value().c_str(), "%ux%u", &w, &h) != 2 || w < 16 || h < 16 || w > 4096 ||
                h > 4096) {
                std::fprintf(stderr, "velmo_phone_sim: --size wants WxH between 16x16 and 4096x4096\n");
                return 2;
            }
            options.stream.width = static_cast<std::uint16_t>(w);
            options.stream.height = static_cast<std::uint16_t>(h);
        } else if (arg == "--fps") {
            if (!parse_fps(value(), options.stream)) {
                std::fprintf(stderr, "velmo_phone_sim: --fps wants N or N/D\n");
                return 2;
            }
        } else if (arg == "--rotation" && (n = number(3))) {
            options.rotation_quarter_turns = static_cast<std::uint8_t>(*n);
        } else if (arg == "--idr-interval-ms" && (n = number(600000))) {
            options.idr_interval_ms = static_cast<std::uint32_t>(*n);
        } else if (arg == "--clock-offset-us") {
            options.clock_offset_us = std::strtoll(value().c_str(), nullptr, 10);
        } else if (arg == "--bitrate" && (n = number(UINT32_MAX))) {
            options.target_bitrate = static_cast<std::uint32_t>(*n);
        } else if (arg == "--file") {
            options.file = value();
        } else if (arg == "--fault") {
            auto fault = parse_fault(value(), error);
            if (!fault) {
                std::fprintf(stderr, "velmo_phone_sim: %s\n", error.c_str());
                return 2;
            }
            options.faults.push_back(*fault);
        } else if (arg == "--units" && (n = number(UINT64_MAX))) {
            options.units_per_connection = *n;
        } else if (arg == "--connections" && (n = number(1000000))) {
            options.max_connections = static_cast<int>(*n);
        } else {
            std::fprintf(stderr, "velmo_phone_sim: bad value for %s (see --help)\n", arg.c_str());
            return 2;
        }
    }
    std::string error;
    if (!velmo::session::TcpSocket::start_networking(error)) {
        std::fprintf(stderr, "velmo_phone_sim: %s\n", error.c_str());
        return 1;
    }
    if (!options.file.empty() && !make_unit_source(options, options.stream, error)) {
        std::fprintf(stderr, "velmo_phone_sim: %s\n", error.c_str());
        return 1;
    }
    PhoneSimulator simulator(options);
    if (!simulator.listen(error)) {
        std::fprintf(stderr, "velmo_phone_sim: cannot listen on 127.0.0.1:%u: %s\n", options.port,
                     error.c_str());
        return 1;
    }
    std::printf("velmo_phone_sim: listening on 127.0.0.1:%u (%ux%u @ %u/%u)\n", simulator.port(),
                options.stream.width, options.stream.height, options.stream.fps_numerator,
                options.stream.fps_denominator);
    std::fflush(stdout);
    {
        const StopOnSignal stop_on_signal([&simulator] { simulator.stop(); });
        simulator.run();
    }
    const auto stats = simulator.stats();
    std::printf(
        "velmo_phone_sim: %llu connections, %llu access units (%llu keyframes), %llu keyframe requests, "
        "%llu clock-sync requests, %llu bytes\n",
        static_cast<unsigned long long>(stats.connections), static_cast<unsigned long long>(stats.units_sent),
        static_cast<unsigned long long>(stats.keyframes_sent),
        static_cast<unsigned long long>(stats.keyframe_requests),
        static_cast<unsigned long long>(stats.clock_sync_requests),
        static_cast<unsigned long long>(stats.bytes_sent));
    return 0;
}
