#include "session/tcp_socket.h"

#include <climits>
#include <cstring>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using SocketLength = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
using SocketLength = socklen_t;
#endif

namespace velmo::session {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr std::intptr_t kInvalid = static_cast<std::intptr_t>(INVALID_SOCKET);
int last_error() {
    return WSAGetLastError();
}
bool is_timeout(int code) {
    return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
}
void close_native(Native s) {
    closesocket(s);
}
std::string error_text(const char* stage, int code) {
    return std::string(stage) + " failed (Winsock " + std::to_string(code) + ")";
}
int poll_one(Native s, short events, int timeout_ms) {
    WSAPOLLFD fd{s, events, 0};
    return WSAPoll(&fd, 1, timeout_ms);
}
#else
using Native = int;
constexpr std::intptr_t kInvalid = -1;
int last_error() {
    return errno;
}
bool is_timeout(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}
void close_native(Native s) {
    ::close(s);
}
std::string error_text(const char* stage, int code) {
    return std::string(stage) + " failed (errno " + std::to_string(code) + ": " + std::strerror(code) + ")";
}
int poll_one(Native s, short events, int timeout_ms) {
    pollfd fd{s, events, 0};
    const int ready = ::poll(&fd, 1, timeout_ms);
    // A signal (SIGTERM on the way out) ends the wait early: nothing happened, no error.
    return ready < 0 && errno == EINTR ? 0 : ready;
}
#endif

Native native(std::intptr_t handle) {
    return static_cast<Native>(handle);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port and address must be in network byte order.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void set_receive_timeout(Native s, int ms) {
#ifdef _WIN32
    // Winsock expects the timeout as a DWORD in milliseconds.
    DWORD value = static_cast<DWORD>(ms);
#else
    // POSIX expects seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval value{ms / 1000, (ms % 1000) * 1000};
#endif
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

bool TcpSocket::start_networking(std::string& error) {
    error.clear();
#ifdef _WIN32
    WSADATA data{};
    // WSAStartup returns its error code directly; WSAGetLastError cannot be used before it has
    // succeeded.
    const int code = WSAStartup(MAKEWORD(2, 2), &data);
    if (code != 0) {
        error = "WSAStartup failed (" + std::to_string(code) + ")";
        return false;
    }
#endif
    return true;
}

TcpSocket TcpSocket::open_tcp(std::string& error) {
    error.clear();
#ifdef _WIN32
    // Sockets are inheritable by default on Windows: a child started meanwhile would hold ours.
    const Native s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
    const Native s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
#endif
    if (static_cast<std::intptr_t>(s) == kInvalid) {
        error = error_text("socket", last_error());
        return {};
    }
    return TcpSocket(static_cast<std::intptr_t>(s));
}

TcpSocket TcpSocket::connect_loopback(std::uint16_t port, int receive_timeout_ms, std::string& error) {
    TcpSocket owned = open_tcp(error);
    if (!owned.valid()) return owned;
    const Native s = native(owned.handle_);
    const int one = 1;
    // 4194304 bytes. It is set before connecting because TCP agrees on window scaling during the
    // handshake.
    const int receive_buffer = 4 * 1024 * 1024;
    // Turns off Nagle's algorithm, so small requests are not held back to be joined with later
    // data.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof receive_buffer);
    set_receive_timeout(s, receive_timeout_ms);
    const sockaddr_in address = loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The code is read before owned goes out of scope, because closing the socket could
        // replace it.
        error = error_text("connect", last_error());
        return {};
    }
    return owned;
}

TcpSocket TcpSocket::listen_loopback(std::uint16_t port, std::string& error) {
    TcpSocket owned = open_tcp(error);
    if (!owned.valid()) return owned;
    const Native s = native(owned.handle_);
#ifndef _WIN32
    const int one = 1;  // restartable at once after a previous run
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    // With port 0 the system picks a free port, which local_port() then reports.
    const sockaddr_in address = loopback(port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = error_text("bind", last_error());
        return {};
    }
    if (::listen(s, 4) != 0) {
        error = error_text("listen", last_error());
        return {};
    }
    return owned;
}

// Emptying the source keeps its destructor from closing the handle that now belongs here.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : handle_(std::exchange(other.handle_, kInvalid)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // Without this test, a self-assignment would close the handle and then keep its dead value.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, kInvalid);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    close();
}

bool TcpSocket::valid() const {
    return handle_ != kInvalid;
}

void TcpSocket::close() {
    if (valid()) close_native(native(handle_));
    // Makes a second close() harmless, including the one from the destructor.
    handle_ = kInvalid;
}

std::uint16_t TcpSocket::local_port() const {
    sockaddr_in address{};
    SocketLength length = sizeof address;
    // 0 stands for failure here, as a bound TCP socket has a nonzero port.
    if (getsockname(native(handle_), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

TcpSocket TcpSocket::accept(int timeout_ms, std::string& error) {
    error.clear();
    const int ready = poll_one(native(handle_), POLLIN, timeout_ms);
    if (ready == 0) return {};
    if (ready < 0) {
        error = error_text("poll", last_error());
        return {};
    }
    const Native s = ::accept(native(handle_), nullptr, nullptr);
    if (static_cast<std::intptr_t>(s) == kInvalid) {
        error = error_text("accept", last_error());
        return {};
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
#ifdef _WIN32
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);  // as every socket of ours
#endif
    return TcpSocket(static_cast<std::intptr_t>(s));
}

bool TcpSocket::wait_readable(int timeout_ms) {
    // A closed or failed connection also counts as readable; the next receive tells which it is. A
    // poll failure gives false, like a timeout.
    return poll_one(native(handle_), POLLIN, timeout_ms) > 0;
}

TcpSocket::Receive TcpSocket::receive(std::span<std::uint8_t> buffer, std::size_t& received,
                                      std::string& error) {
    error.clear();
    received = 0;
    // Winsock takes the length as an int, so a larger buffer is filled only up to INT_MAX bytes
    // per call.
    const int length = buffer.size() > INT_MAX ? INT_MAX : static_cast<int>(buffer.size());
    const auto count = ::recv(native(handle_), reinterpret_cast<char*>(buffer.data()), length, 0);
    if (count > 0) {
        received = static_cast<std::size_t>(count);
        return Receive::data;
    }
    // Zero means the peer has finished sending. A zero-length read can return 0 as well, so the
    // buffer must not be empty.
    if (count == 0) return Receive::closed;
    // Stored once, so the timeout test and the error text use the same code.
    const int code = last_error();
    if (is_timeout(code)) return Receive::timeout;
    error = error_text("recv", code);
    return Receive::error;
}

TcpSocket::Receive TcpSocket::receive_when_ready(std::span<std::uint8_t> buffer, int timeout_ms,
                                                 std::size_t& received, std::string& error) {
    error.clear();
    received = 0;
    const int ready = poll_one(native(handle_), POLLIN, timeout_ms);
    // The wait ends in the poll, before recv is called, so a timeout leaves the socket's receive
    // state untouched.
    if (ready == 0) return Receive::timeout;
    if (ready < 0) {
        error = error_text("poll", last_error());
        return Receive::error;
    }
    return receive(buffer, received, error);
}

bool TcpSocket::send_all(std::span<const std::uint8_t> bytes, std::string& error) {
    error.clear();
    std::size_t sent = 0;
    // send may take just part of the data: if 6 of 10 bytes go out, the next round sends 4 from
    // offset 6. Empty input returns true without a call.
    while (sent < bytes.size()) {
        const std::size_t left = bytes.size() - sent;
        const int chunk = left > INT_MAX ? INT_MAX : static_cast<int>(left);
#ifdef _WIN32
        const int flags = 0;
#else
        const int flags = MSG_NOSIGNAL;  // a vanished peer is an error, not a signal
#endif
        const auto count =
            ::send(native(handle_), reinterpret_cast<const char*>(bytes.data() + sent), chunk, flags);
        // Earlier chunks may already be on their way, so after false the peer may hold half a
        // message and the same bytes cannot simply be sent again.
        if (count <= 0) {
            error = error_text("send", last_error());
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

void TcpSocket::shutdown_both() {
    // Shutdown ends both directions but keeps the handle, so its number cannot be reused while
    // another thread is still receiving on it. close() or the destructor releases it later.
    if (!valid()) return;
#ifdef _WIN32
    ::shutdown(native(handle_), SD_BOTH);
#else
    ::shutdown(native(handle_), SHUT_RDWR);
#endif
}

}  // namespace velmo::session
