// Who is at the other end of the receiver's loopback connection. Anything that binds the port
// first is taken for the phone otherwise; with iproxy the far end must be the iproxy we started.
// The table is Windows' TCP table with owner pids (GetExtendedTcpTable); the decision is here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::tunnel {

// One row of the TCP connection table, ports in host order, addresses as the table gives them
// (network order: 127.0.0.1 is 0x0100007F).
struct TcpConnectionRow {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t remote_address = 0;
    std::uint16_t remote_port = 0;
    std::uint32_t owner_pid = 0;
};

inline constexpr std::uint32_t kLoopbackAddress = 0x0100007F;

enum class PeerOwner {
    expected,   // the process we started
    other,      // another program: refuse the connection
    unknown,    // the table does not say (no row, or no owner id: Wine reads them all as 0)
};

struct PeerCheck {
    PeerOwner owner = PeerOwner::unknown;
    std::uint32_t pid = 0;  // the far end's owner, when the table gave one
};

// The far end of our connection from 127.0.0.1:our_port to 127.0.0.1:listen_port is the row
// with those ports swapped; its owner must be expected_pid.
PeerCheck check_loopback_peer(std::span<const TcpConnectionRow> rows, std::uint16_t listen_port,
                              std::uint16_t our_port, std::uint32_t expected_pid);

// What the receiver does with a new loopback connection.
enum class PeerVerdict {
    keep,              // the far end is our iproxy, or there is no tunnel to check against
    keep_unverified,   // the table's owners are not real (Wine reads them as 0): nobody is told apart
    refuse_other,      // another program holds the far end
    refuse_missing,    // owners are real but the far end has no row with one (it accepted and left)
    refuse_unreadable, // the table cannot be read, so nothing says who is at the far end
};
struct PeerDecision {
    PeerVerdict verdict = PeerVerdict::refuse_unreadable;
    std::uint32_t pid = 0;  // the far end's owner for refuse_other
};
// rows is nullopt when the table could not be read. Without a tunnel of ours (tunnel_pid nullopt,
// --no-iproxy) nothing is checked: whatever listens on the port is taken for the phone, by the
// user's own choice. With one, the check fails closed: where the table
// shows our own end owned by our_pid (so its owners are real), the far end must be our iproxy's
// row; only where it does not (Wine reads owners as 0) may a far end without an owner pass.
PeerDecision decide_loopback_peer(const std::optional<std::span<const TcpConnectionRow>>& rows,
                                  std::uint16_t listen_port, std::uint16_t our_port, std::uint32_t our_pid,
                                  std::optional<std::uint32_t> tunnel_pid);

// The status text for a connection refused as missing or unreadable.
std::string unverified_peer_text(std::uint16_t port, PeerVerdict verdict);

// The status text for a port another program holds; program may be "" when its name is unknown.
std::string foreign_listener_text(std::uint16_t port, std::uint32_t pid, std::string_view program);

}  // namespace velmo::tunnel
