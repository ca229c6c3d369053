/*
 * Adapts a TcpSocket to the connection loop's interface. Receive results are translated from the
 * socket's enum to the loop's, while sending and shutdown are passed straight on.
 */
#include "session/tcp_loop_connection.h"

namespace velmo::session {

std::unique_ptr<TcpLoopConnection> TcpLoopConnection::connect_loopback(std::uint16_t port, std::string& error,
                                                                       bool bare) {
    TcpSocket socket = TcpSocket::connect_loopback(port, kReceiveTimeoutMs, error);
    // The error text has already been filled in by TcpSocket.
    if (!socket.valid()) return nullptr;
    return std::make_unique<TcpLoopConnection>(std::move(socket), bare);
}

LoopConnection::Receive TcpLoopConnection::receive(std::span<std::uint8_t> buffer, std::size_t& received,
                                                   std::string& error) {
    // The bare path relies on the receive timeout set while connecting; the other polls first, for
    // the same kReceiveTimeoutMs.
    const TcpSocket::Receive result =
        bare_ ? socket_.receive(buffer, received, error)
              : socket_.receive_when_ready(buffer, kReceiveTimeoutMs, received, error);
    switch (result) {
        case TcpSocket::Receive::data:
            return Receive::data;
        case TcpSocket::Receive::timeout:
            return Receive::timeout;
        case TcpSocket::Receive::closed:
            return Receive::closed;
        // Leaves the switch so that an error and an unlisted value both end as Receive::error.
        case TcpSocket::Receive::error:
            break;
    }
    return Receive::error;
}

bool TcpLoopConnection::send_all(std::span<const std::uint8_t> bytes, std::string& error) {
    return socket_.send_all(bytes, error);
}

void TcpLoopConnection::shutdown_both() {
    socket_.shutdown_both();
}

}  // namespace velmo::session
