// Stand-in for libimobiledevice's idevice_id.exe. The test sets its behaviour through the
// environment, which the child inherits:
//   FAKE_IDEVICE_MODE=echo_args  print each argument as the C runtime and CommandLineToArgvW
//                                see it ("crt:" / "raw:" and the UTF-16 code units in hex)
//   FAKE_IDEVICE_OUTPUT, FAKE_IDEVICE_STDERR  text to write (\n and \r are expanded)
//   FAKE_IDEVICE_LINES=N         then N distinct 16-byte UDID lines ("udid-0000000000\n" ...)
//   FAKE_IDEVICE_EXIT            exit code (default 0)
//   FAKE_IDEVICE_HANG=1          never exit after writing
//   FAKE_IDEVICE_PROBE_HANDLE=N  first write "inherited" or "not inherited": whether the handle
//                                value N (one of the parent's) is open in this process
#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string expand(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
            out += text[i + 1] == 'n' ? '\n' : '\r';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void write_all(HANDLE handle, const std::string& text) {
    DWORD written = 0;
    if (!text.empty()) WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string hex(const wchar_t* text) {
    std::string out;
    char unit[8];
    for (const wchar_t* p = text; *p != 0; ++p) {
        std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(*p));
        out += unit;
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (env("FAKE_IDEVICE_MODE") == "echo_args") {
        for (int i = 1; i < argc; ++i) write_all(out, "crt:" + hex(argv[i]) + "\n");
        int raw_count = 0;
        wchar_t** raw = CommandLineToArgvW(GetCommandLineW(), &raw_count);
        for (int i = 1; raw != nullptr && i < raw_count; ++i) write_all(out, "raw:" + hex(raw[i]) + "\n");
        LocalFree(raw);
        return 0;
    }
    if (const std::string probe = env("FAKE_IDEVICE_PROBE_HANDLE"); !probe.empty()) {
        DWORD flags = 0;
        const auto value = static_cast<std::uintptr_t>(std::strtoull(probe.c_str(), nullptr, 10));
        write_all(out, GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "inherited\n"
                                                                                     : "not inherited\n");
    }
    write_all(out, expand(env("FAKE_IDEVICE_OUTPUT")));
    const int lines = std::atoi(env("FAKE_IDEVICE_LINES").c_str());
    for (int i = 0; i < lines; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "udid-%010d\n", i);
        write_all(out, line);
    }
    write_all(GetStdHandle(STD_ERROR_HANDLE), expand(env("FAKE_IDEVICE_STDERR")));
    if (env("FAKE_IDEVICE_HANG") == "1") {
        for (;;) Sleep(1000);
    }
    return std::atoi(env("FAKE_IDEVICE_EXIT").c_str());
}
