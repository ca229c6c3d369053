#include "tunnel/loopback_peer.h"

namespace velmo::tunnel {

PeerCheck check_loopback_peer(std::span<const TcpConnectionRow> rows, std::uint16_t listen_port,
                              std::uint16_t our_port, std::uint32_t expected_pid) {
    for (const TcpConnectionRow& row : rows) {
        if (row.local_port != listen_port || row.remote_port != our_port || row.local_address != kLoopbackAddress ||
            row.remote_address != kLoopbackAddress)
            continue;
        if (row.owner_pid == 0) return {PeerOwner::unknown, 0};
        return {row.owner_pid == expected_pid ? PeerOwner::expected : PeerOwner::other, row.owner_pid};
    }
    return {};
}

std::string foreign_listener_text(std::uint16_t port, std::uint32_t pid, std::string_view program) {
    std::string who = "Another program";
    if (!program.empty()) {
        who += " (";
        who += program;
        who += ", process " + std::to_string(pid) + ")";
    } else if (pid != 0) {
        who += " (process " + std::to_string(pid) + ")";
    }
    return who + " is listening on local port " + std::to_string(port) +
           " in place of Velmo's USB tunnel. Close it, or start Velmo with another --local-port.";
}

}  // namespace velmo::tunnel
