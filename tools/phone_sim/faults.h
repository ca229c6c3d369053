// Scripted misbehaviour of the simulated phone, chosen on the command line or by tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmo::tools {

struct Fault {
    enum class Kind {
        sequence_gap,     // gap@N:K     skip K sequence numbers before unit N
        duplicate,        // duplicate@N send unit N with the previous unit's sequence number
        reorder,          // reorder@N   send units N and N+1 in swapped order
        bad_magic,        // bad-magic@N
        bad_version,      // bad-version@N
        oversized,        // oversized@N a header announcing more than 16 MiB
        invalid_annex_b,  // invalid-annexb@N  a three-byte start code
        keyframe_flag,    // keyframe-flag@N   flip the keyframe flag
        remote_error,     // remote-error@N:TEXT
        rotate,           // rotate@N:Q  new configuration with Q quarter turns (then an IDR)
        resize,           // resize@N:WxH new configuration and size (then an IDR)
        no_config,        // no-config   never send a stream configuration
        clock_slow,       // clock-slow:MS answer clock-sync requests MS late
        clock_wrong,      // clock-wrong  answer with a wrong echo (the receiver drops the sample)
        clock_reversed,   // clock-reversed  answer with phone send before phone receive (fatal)
        close,            // close@N     close the connection before unit N
        stall,            // stall@N:MS  send nothing for MS milliseconds before unit N
    };
    Kind kind;
    std::uint64_t unit = 0;  // access-unit index within the connection
    std::string argument;
};

// Parses one --fault value; nothing with an error text for a malformed one.
std::optional<Fault> parse_fault(const std::string& text, std::string& error);

// The fault list text for --help.
const char* fault_help();

}  // namespace velmo::tools
