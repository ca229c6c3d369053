// The connection loop's connection over a real loopback socket (POSIX or Winsock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/connection_loop.h"
#include "session/tcp_socket.h"

namespace velmo::session {

class TcpLoopConnection : public LoopConnection {
public:
    // bare: receive straight into recv and let SO_RCVTIMEO end a silent wait, as a comparison
    // for the benchmark only; a Windows socket is indeterminate after such a time-out.
    explicit TcpLoopConnection(TcpSocket socket, bool bare = false)
        : socket_(std::move(socket)), bare_(bare) {}

    // The receiver's connect: TCP_NODELAY, a 4 MiB receive buffer, SO_RCVTIMEO 500 ms, then
    // 127.0.0.1:port. Nothing with "socket failed (...)" or "connect failed (...)".
    static std::unique_ptr<TcpLoopConnection> connect_loopback(std::uint16_t port, std::string& error,
                                                               bool bare = false);

    Receive receive(std::span<std::uint8_t> buffer, std::size_t& received, std::string& error) override;
    bool send_all(std::span<const std::uint8_t> bytes, std::string& error) override;
    void shutdown_both() override;
    // Our end's port on 127.0.0.1.
    std::uint16_t local_port() const { return socket_.local_port(); }

private:
    TcpSocket socket_;
    bool bare_;
};

}  // namespace velmo::session
