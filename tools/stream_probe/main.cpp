// velmo_stream_probe: a headless receiver that validates and measures a live stream.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/cli_args.h"
#include "tools/stop_signal.h"
#include "tools/stream_probe/stream_probe.h"

namespace {

void print_help() {
    std::printf(
        "Usage: velmo_stream_probe [options]\n"
        "Connects to the phone's stream on 127.0.0.1 (through iproxy or the simulator), performs\n"
        "the receiver's handshake, validates every message and prints one status line per second.\n\n"
        "  --port N          port to connect to (default 57321)\n"
        "  --duration S      stop after S seconds (default: until interrupted)\n"
        "  --connections N   stop after N connections have ended\n"
        "  --json            machine-readable lines\n"
        "  --save FILE       write the access units a decoder would receive (Annex B)\n"
        "  --quiet           no per-second lines, only the summary\n"
        "  --slow-decoder-ms MS  hold each access unit this long in the consumer\n"
        "  --bare-receive    receive without waiting for readiness first (comparison only)\n");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmo::tools;
    ProbeOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        std::optional<std::uint64_t> n;
        if (arg == "--help" || arg == "-h") {
            print_help();
            return 0;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--quiet") {
            options.status_lines = false;
        } else if (arg == "--bare-receive") {
            options.bare_receive = true;
        } else if (!has_value) {
            std::fprintf(stderr, "velmo_stream_probe: unknown option or missing value: %s (see --help)\n",
                         arg.c_str());
            return 2;
        } else if (arg == "--port" && (n = parse_unsigned(argv[++i], 65535)) && *n > 0) {
            options.port = static_cast<std::uint16_t>(*n);
        } else if (arg == "--duration") {
            char* end = nullptr;
            options.duration_s = std::strtod(argv[++i], &end);
            if (*end != '\0' || options.duration_s <= 0) {
                std::fprintf(stderr, "velmo_stream_probe: --duration wants a positive number of seconds\n");
                return 2;
            }
        } else if (arg == "--connections" && (n = parse_unsigned(argv[++i], 1000000))) {
            options.max_connections = static_cast<int>(*n);
        } else if (arg == "--slow-decoder-ms" && (n = parse_unsigned(argv[++i], 10000))) {
            options.consumer_delay_ms = static_cast<int>(*n);
        } else if (arg == "--save") {
            options.save_path = argv[++i];
        } else {
            std::fprintf(stderr, "velmo_stream_probe: bad value for %s (see --help)\n", arg.c_str());
            return 2;
        }
    }
    StreamProbe probe(options);
    std::string error;
    bool ran = false;
    {
        const StopOnSignal stop_on_signal([&probe] { probe.stop(); });
        ran = probe.run(error);
    }
    if (!ran) {
        std::fprintf(stderr, "velmo_stream_probe: %s\n", error.c_str());
        return 1;
    }
    probe.print_summary(stdout);
    // A run that never reached a phone measured nothing: a script must not take it for one.
    if (probe.summary().connections == 0) {
        std::fprintf(stderr, "velmo_stream_probe: no connection was made to 127.0.0.1:%u\n",
                     static_cast<unsigned>(options.port));
        return 3;
    }
    return 0;
}
