// Stand-in for libimobiledevice's iproxy.exe, driven through the inherited environment:
//   FAKE_IPROXY_REPORT         file to write "pid=<pid>" and one "arg=<UTF-8>" line per argument
//   FAKE_IPROXY_EXIT_AFTER_MS  exit after this long (default: run until killed)
//   FAKE_IPROXY_EXIT_CODE      code for that exit (default 1)
//   FAKE_IPROXY_FORWARD=1      behave like iproxy: listen on 127.0.0.1:<local port> (exit 1 at
//                              once if it is taken) and relay each client to 127.0.0.1:<device
//                              port>, both ways with half-close; a client whose device side is
//                              refused is closed at once (iproxy with the phone app closed)
// The ports are the last two arguments, as on iproxy's command line.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Copies from one socket to the other until end of data, then passes the end on.
void pump(SOCKET from, SOCKET to) {
    char buffer[65536];
    for (;;) {
        const int n = recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        for (int sent = 0; sent < n;) {
            const int m = send(to, buffer + sent, n - sent, 0);
            if (m <= 0) return;
            sent += m;
        }
    }
    shutdown(to, SD_SEND);
}

void relay(SOCKET client, unsigned short device_port) {
    SOCKET device = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = loopback(device_port);
    if (device == INVALID_SOCKET ||
        connect(device, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (device != INVALID_SOCKET) closesocket(device);
        closesocket(client);
        return;
    }
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(device, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    std::thread upstream([client, device] { pump(client, device); });
    pump(device, client);
    upstream.join();
    closesocket(device);
    closesocket(client);
}

// Returns only if the port cannot be taken.
void forward(unsigned short local_port, unsigned short device_port) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = loopback(local_port);
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
        return;
    }
    for (;;) {
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        std::thread([client, device_port] { relay(client, device_port); }).detach();
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const wchar_t* report = _wgetenv(L"FAKE_IPROXY_REPORT")) {
        // Written aside and renamed, so that a reader never sees half a report.
        const std::wstring partial = std::wstring(report) + L".partial";
        if (FILE* f = _wfopen(partial.c_str(), L"wb")) {
            std::fprintf(f, "pid=%lu\n", GetCurrentProcessId());
            for (int i = 1; i < argc; ++i) {
                char utf8[1024] = {};
                WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8 - 1, nullptr, nullptr);
                std::fprintf(f, "arg=%s\n", utf8);
            }
            std::fclose(f);
            MoveFileExW(partial.c_str(), report, MOVEFILE_REPLACE_EXISTING);
        }
    }
    const char* forwarding = std::getenv("FAKE_IPROXY_FORWARD");
    if (forwarding != nullptr && std::string(forwarding) == "1" && argc >= 3) {
        const auto local_port = static_cast<unsigned short>(_wtoi(argv[argc - 2]));
        const auto device_port = static_cast<unsigned short>(_wtoi(argv[argc - 1]));
        std::thread([local_port, device_port] {
            forward(local_port, device_port);
            ExitProcess(1);  // the local port is taken, as iproxy reports it
        }).detach();
    }
    if (const char* after = std::getenv("FAKE_IPROXY_EXIT_AFTER_MS")) {
        Sleep(static_cast<DWORD>(std::atoi(after)));
        const char* code = std::getenv("FAKE_IPROXY_EXIT_CODE");
        return code ? std::atoi(code) : 1;
    }
    for (;;) Sleep(1000);
}
