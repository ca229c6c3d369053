// A stand-in for Apple's usbmuxd (Apple Mobile Device Service on Windows) that the real
// iproxy.exe and idevice_id.exe talk to: libusbmuxd's plist protocol over TCP on 127.0.0.1, on a
// port of its own, which the tools are sent to with USBMUXD_SOCKET_ADDRESS=127.0.0.1:<port>.
// Every message is a 16-byte header of four little-endian uint32 (length with the header,
// version 1, message 8 = plist, tag) and an XML plist. Answered: ListDevices (the device list),
// Listen (Result 0, then Attached and Detached as devices come and go), Connect (Result 0 and the
// raw stream to 127.0.0.1 at the port asked for, or 2 for an unknown device, 3 when nothing
// listens there); anything else, ReadPairRecord among them, gets Result 2.
// Builds for Windows (Winsock) and Linux; every wait is a bounded select, so stop and unplug are
// noticed within 100 ms on either.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmo::test {

class FakeUsbmuxd {
public:
    struct Device {
        std::uint32_t id = 1;  // usbmuxd's DeviceID, never 0
        std::string serial;    // as usbmuxd says it (the tools put a hyphen into 24 characters)
    };
    struct Stats {
        int list_requests = 0;
        int listens = 0;
        std::vector<std::uint16_t> connect_ports;  // the device port of each Connect, decoded
        int spliced = 0;                           // Connects answered 0
    };

#ifdef _WIN32
    using Socket = SOCKET;
    static constexpr Socket kNoSocket = INVALID_SOCKET;
    static void close_socket(Socket s) { closesocket(s); }
#else
    using Socket = int;
    static constexpr Socket kNoSocket = -1;
    static void close_socket(Socket s) { ::close(s); }
#endif

    // Listens at once on an ephemeral loopback port (port() is 0 when that failed).
    FakeUsbmuxd() {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (listener_ == kNoSocket || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~FakeUsbmuxd() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& worker : workers) worker.join();
        if (listener_ != kNoSocket) close_socket(listener_);
    }
    FakeUsbmuxd(const FakeUsbmuxd&) = delete;
    FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    void plug(Device device) {
        std::lock_guard lock(mutex_);
        devices_.push_back(std::move(device));
        ++generation_;
    }
    // Every device leaves, and every stream to one is closed (the cable pulled).
    void unplug_all() {
        std::lock_guard lock(mutex_);
        devices_.clear();
        ++generation_;
    }
    Stats stats() const {
        std::lock_guard lock(mutex_);
        return stats_;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    // Readable within 100 ms (or an error or end pending).
    static bool readable(Socket s) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait{0, 100000};
        return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &wait) > 0;
    }
    static bool send_all(Socket s, const char* data, std::size_t size) {
        while (size > 0) {
            const int n = send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // Exactly size bytes, waiting while neither stop nor the end of the peer comes.
    bool receive_exactly(Socket s, char* data, std::size_t size) {
        while (size > 0) {
            if (stop_) return false;
            if (!readable(s)) continue;
            const int n = recv(s, data, static_cast<int>(size), 0);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    static void put_u32(std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    static std::uint32_t get_u32(const char* p) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
        return v;
    }
    static bool send_plist(Socket s, std::uint32_t tag, const std::string& dict_body) {
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n" +
            dict_body + "</dict>\n</plist>\n";
        std::string message;
        put_u32(message, static_cast<std::uint32_t>(16 + xml.size()));
        put_u32(message, 1);
        put_u32(message, 8);
        put_u32(message, tag);
        message += xml;
        return send_all(s, message.data(), message.size());
    }
    static std::string key_string(const char* key, const std::string& value) {
        return std::string("<key>") + key + "</key>\n<string>" + value + "</string>\n";
    }
    static std::string key_integer(const char* key, std::uint64_t value) {
        return std::string("<key>") + key + "</key>\n<integer>" + std::to_string(value) + "</integer>\n";
    }
    static bool send_result(Socket s, std::uint32_t tag, std::uint32_t number) {
        return send_plist(s, tag, key_string("MessageType", "Result") + key_integer("Number", number));
    }
    static std::string properties(const Device& d) {
        return "<key>Properties</key>\n<dict>\n" + key_string("ConnectionType", "USB") + key_integer("DeviceID", d.id) +
               key_integer("ProductID", 0x12a8) + key_string("SerialNumber", d.serial) + "</dict>\n";
    }
    static std::string attached(const Device& d) {
        return key_integer("DeviceID", d.id) + key_string("MessageType", "Attached") + properties(d);
    }
    // The value after <key>key</key>: the text of the element that follows, if any.
    static std::optional<std::string> value_of(const std::string& xml, const std::string& key) {
        const std::size_t at = xml.find("<key>" + key + "</key>");
        if (at == std::string::npos) return std::nullopt;
        const std::size_t open = xml.find('>', xml.find('<', at + key.size() + 11));
        const std::size_t close = xml.find('<', open);
        if (open == std::string::npos || close == std::string::npos) return std::nullopt;
        return xml.substr(open + 1, close - open - 1);
    }

    void accept_loop() {
        while (!stop_) {
            if (!readable(listener_)) continue;
            const Socket client = accept(listener_, nullptr, nullptr);
            if (client == kNoSocket) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, client] {
                serve(client);
                close_socket(client);
            });
        }
    }

    void serve(Socket client) {
        for (;;) {
            char header[16];
            if (!receive_exactly(client, header, sizeof header)) return;
            const std::uint32_t length = get_u32(header), tag = get_u32(header + 12);
            if (length < 16 || length > (1u << 20)) return;
            std::string xml(length - 16, '\0');
            if (!receive_exactly(client, xml.data(), xml.size())) return;
            const std::string type = value_of(xml, "MessageType").value_or("");
            if (type == "ListDevices") {
                std::string list = "<key>DeviceList</key>\n<array>\n";
                {
                    std::lock_guard lock(mutex_);
                    ++stats_.list_requests;
                    for (const Device& d : devices_) list += "<dict>\n" + attached(d) + "</dict>\n";
                }
                if (!send_plist(client, tag, list + "</array>\n")) return;
            } else if (type == "Listen") {
                listen_session(client, tag);
                return;
            } else if (type == "Connect") {
                connect_session(client, tag, xml);
                return;
            } else if (!send_result(client, tag, 2)) {
                return;
            }
        }
    }

    // Result 0, then the devices' comings and goings until the client leaves.
    void listen_session(Socket client, std::uint32_t tag) {
        std::vector<Device> told;
        std::uint64_t seen = ~0ull;
        {
            std::lock_guard lock(mutex_);
            ++stats_.listens;
        }
        if (!send_result(client, tag, 0)) return;
        while (!stop_) {
            std::vector<Device> now;
            {
                std::lock_guard lock(mutex_);
                if (generation_ != seen) {
                    seen = generation_;
                    now = devices_;
                } else {
                    now = told;
                }
            }
            for (const Device& d : told) {
                const bool still = std::any_of(now.begin(), now.end(), [&](const Device& n) { return n.id == d.id; });
                if (!still && !send_plist(client, 0, key_integer("DeviceID", d.id) + key_string("MessageType", "Detached")))
                    return;
            }
            for (const Device& d : now) {
                const bool known = std::any_of(told.begin(), told.end(), [&](const Device& t) { return t.id == d.id; });
                if (!known && !send_plist(client, 0, attached(d))) return;
            }
            told = now;
            if (readable(client)) {
                char byte;
                if (recv(client, &byte, 1, 0) <= 0) return;
            }
        }
    }

    // The port arrives with its two bytes swapped (network order read as a little-endian
    // integer): 57321 comes as 59871.
    void connect_session(Socket client, std::uint32_t tag, const std::string& xml) {
        const std::uint32_t id = static_cast<std::uint32_t>(std::stoul(value_of(xml, "DeviceID").value_or("0")));
        const unsigned swapped = static_cast<unsigned>(std::stoul(value_of(xml, "PortNumber").value_or("0")));
        const std::uint16_t port = static_cast<std::uint16_t>(((swapped & 0xFF) << 8) | ((swapped >> 8) & 0xFF));
        bool present = false;
        {
            std::lock_guard lock(mutex_);
            stats_.connect_ports.push_back(port);
            present = present_locked(id);
        }
        if (!present) {
            send_result(client, tag, 2);
            return;
        }
        const Socket device = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const sockaddr_in address = loopback(port);
        if (device == kNoSocket || connect(device, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (device != kNoSocket) close_socket(device);
            send_result(client, tag, 3);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++stats_.spliced;
        }
        if (send_result(client, tag, 0)) splice(client, device, id);
        close_socket(device);
    }

    bool present_locked(std::uint32_t id) const {
        return std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
    }

    // Both ways until either side ends, stop, or the device leaves.
    void splice(Socket a, Socket b, std::uint32_t id) {
        char buffer[65536];
        while (!stop_) {
            {
                std::lock_guard lock(mutex_);
                if (!present_locked(id)) return;
            }
            fd_set set;
            FD_ZERO(&set);
            FD_SET(a, &set);
            FD_SET(b, &set);
            timeval wait{0, 100000};
            const int ready = select(static_cast<int>(std::max(a, b)) + 1, &set, nullptr, nullptr, &wait);
            if (ready < 0) return;
            for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
                if (!FD_ISSET(from, &set)) continue;
                const int n = recv(from, buffer, sizeof buffer, 0);
                if (n <= 0 || !send_all(to, buffer, static_cast<std::size_t>(n))) return;
            }
        }
    }

    Socket listener_ = kNoSocket;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;  // guards workers_, devices_, generation_, stats_
    std::vector<std::thread> workers_;
    std::vector<Device> devices_;
    std::uint64_t generation_ = 0;
    Stats stats_;
};

}  // namespace velmo::test
