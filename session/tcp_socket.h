// Loopback TCP on POSIX sockets or Winsock: the receiver session's connection to the phone and
// the developer tools' sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velmo::session {

class TcpSocket {
public:
    // Once per process before any socket (WSAStartup on Windows; nothing elsewhere).
    static bool start_networking(std::string& error);

    // Connects to 127.0.0.1:port with the receiver's options: no Nagle delay, a 4 MiB receive
    // buffer and a receive time-out of receive_timeout_ms.
    static TcpSocket connect_loopback(std::uint16_t port, int receive_timeout_ms, std::string& error);
    // Listens on 127.0.0.1:port (0 picks a free port).
    static TcpSocket listen_loopback(std::uint16_t port, std::string& error);

    TcpSocket() = default;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    ~TcpSocket();

    bool valid() const;
    std::uint16_t local_port() const;

    // Waits up to timeout_ms for a connection; an invalid socket with an empty error on time-out.
    TcpSocket accept(int timeout_ms, std::string& error);

    enum class Receive { data, timeout, closed, error };
    Receive receive(std::span<std::uint8_t> buffer, std::size_t& received, std::string& error);
    // Waits up to timeout_ms for data (or a closed peer), then receives. A receive that
    // SO_RCVTIMEO ends leaves a Windows socket indeterminate (data may be lost), so the time-out
    // belongs to the wait; the option stays as a second bound.
    Receive receive_when_ready(std::span<std::uint8_t> buffer, int timeout_ms, std::size_t& received,
                               std::string& error);
    // Waits up to timeout_ms for readable data (or a closed peer).
    bool wait_readable(int timeout_ms);
    bool send_all(std::span<const std::uint8_t> bytes, std::string& error);
    // Makes a blocked receive on another thread return at once.
    void shutdown_both();
    void close();

private:
    explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
    static TcpSocket open_tcp(std::string& error);  // an IPv4 TCP socket, or invalid with the error
    std::intptr_t handle_ = -1;
};

}  // namespace velmo::session
