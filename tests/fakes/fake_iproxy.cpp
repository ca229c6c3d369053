// Stand-in for libimobiledevice's iproxy.exe, driven through the inherited environment:
//   FAKE_IPROXY_REPORT         file to write "pid=<pid>" and one "arg=<UTF-8>" line per argument
//   FAKE_IPROXY_EXIT_AFTER_MS  exit after this long (default: run until killed)
//   FAKE_IPROXY_EXIT_CODE      code for that exit (default 1)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (const wchar_t* report = _wgetenv(L"FAKE_IPROXY_REPORT")) {
        if (FILE* f = _wfopen(report, L"wb")) {
            std::fprintf(f, "pid=%lu\n", GetCurrentProcessId());
            for (int i = 1; i < argc; ++i) {
                char utf8[1024] = {};
                WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8, sizeof utf8 - 1, nullptr, nullptr);
                std::fprintf(f, "arg=%s\n", utf8);
            }
            std::fclose(f);
        }
    }
    if (const char* after = std::getenv("FAKE_IPROXY_EXIT_AFTER_MS")) {
        Sleep(static_cast<DWORD>(std::atoi(after)));
        const char* code = std::getenv("FAKE_IPROXY_EXIT_CODE");
        return code ? std::atoi(code) : 1;
    }
    for (;;) Sleep(1000);
}
