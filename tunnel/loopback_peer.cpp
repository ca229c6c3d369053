#include "tunnel/loopback_peer.h"

namespace velmo::tunnel {

namespace {

// The row of a loopback connection from 127.0.0.1:from to 127.0.0.1:to.
bool loopback_row(const TcpConnectionRow& row, std::uint16_t from, std::uint16_t to) {
    return row.local_port == from && row.remote_port == to && row.local_address == kLoopbackAddress &&
           row.remote_address == kLoopbackAddress;
}

}  // namespace

PeerCheck check_loopback_peer(std::span<const TcpConnectionRow> rows, std::uint16_t listen_port,
                              std::uint16_t our_port, std::uint32_t expected_pid) {
    for (const TcpConnectionRow& row : rows) {
        if (!loopback_row(row, listen_port, our_port)) continue;
        if (row.owner_pid == 0) return {PeerOwner::unknown, 0};
        return {row.owner_pid == expected_pid ? PeerOwner::expected : PeerOwner::other, row.owner_pid};
    }
    return {};
}

PeerDecision decide_loopback_peer(const std::optional<std::span<const TcpConnectionRow>>& rows,
                                  std::uint16_t listen_port, std::uint16_t our_port, std::uint32_t our_pid,
                                  std::optional<std::uint32_t> tunnel_pid) {
    if (!tunnel_pid) return {PeerVerdict::keep, 0};
    if (!rows) return {PeerVerdict::refuse_unreadable, 0};
    const PeerCheck peer = check_loopback_peer(*rows, listen_port, our_port, *tunnel_pid);
    if (peer.owner == PeerOwner::expected) return {PeerVerdict::keep, peer.pid};
    if (peer.owner == PeerOwner::other) return {PeerVerdict::refuse_other, peer.pid};
    // No owner for the far end says nothing only where our own end has none either.
    for (const TcpConnectionRow& row : *rows)
        if (loopback_row(row, our_port, listen_port) && row.owner_pid == our_pid && our_pid != 0)
            return {PeerVerdict::refuse_missing, 0};
    return {PeerVerdict::keep_unverified, 0};
}

std::string unverified_peer_text(std::uint16_t port, PeerVerdict verdict) {
    const std::string why = verdict == PeerVerdict::refuse_unreadable
                                ? "Windows' connection table could not be read"
                                : "the program listening there closed the connection at once";
    return "Velmo could not confirm that its USB tunnel holds local port " + std::to_string(port) + " (" + why +
           "). Close any other program that uses the port, or start Velmo with another --local-port.";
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
