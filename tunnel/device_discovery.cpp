#include "tunnel/device_discovery.h"

#include <windows.h>

#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"
#include "diagnostics/utf16.h"
#include "tunnel/device_text.h"

namespace velmo::windows {

namespace {

constexpr DWORD kDiscoveryTimeoutMs = 5000;
constexpr DWORD kAfterTerminateMs = 1000;

// Ends a tool that did not finish by itself; the output it wrote is still read afterwards.
void terminate_and_wait(HANDLE process) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, kAfterTerminateMs);
}

// Drains the pipe on a thread of its own until the write end is gone everywhere.
class PipeReader {
public:
    explicit PipeReader(HANDLE read_end) : read_end_(read_end), thread_([this] { run(); }) {}
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { finish(); }

    // After the tool has ended: everything it wrote. Something else that inherited the write end
    // (a grandchild) could keep the pipe open, so the read is cancelled after a grace period.
    std::string finish() {
        if (thread_.joinable()) {
            // Without the event there is nothing to time the grace period with: just wait.
            if (done_ && WaitForSingleObject(done_.get(), kAfterTerminateMs) == WAIT_TIMEOUT) {
                while (WaitForSingleObject(done_.get(), 50) == WAIT_TIMEOUT) CancelIoEx(read_end_, nullptr);
            }
            thread_.join();
        }
        return std::move(output_);
    }

private:
    void run() {
        char buffer[1024];
        DWORD read = 0;
        while (ReadFile(read_end_, buffer, sizeof buffer, &read, nullptr)) output_.append(buffer, read);
        if (done_) SetEvent(done_.get());
    }

    HANDLE read_end_;
    UniqueHandle done_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::string output_;  // written by the thread only until done_ is set
    std::thread thread_;
};

}  // namespace

bool is_existing_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool discover_devices(const std::wstring& idevice_id_path, DeviceList& devices, std::string& error,
                      HANDLE stop_event) {
    devices = DeviceList{};
    error.clear();
    if (!is_existing_file(idevice_id_path)) {
        error =
            "Bundled idevice_id.exe was not found beside velmo_preview.exe. Rebuild with a valid "
            "VELMO_LIBIMOBILEDEVICE_DIR.";
        return false;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle read_end, write_end;
    if (!CreatePipe(read_end.put(), write_end.put(), &inheritable, 0)) {
        error = "could not create idevice_id output pipe: " + win32_error_message(GetLastError());
        return false;
    }
    if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        error = "could not configure idevice_id output pipe: " + win32_error_message(GetLastError());
        return false;
    }

    std::wstring command_line =
        wide_from_u16(tunnel::quote_argument(u16_from_wide(idevice_id_path))) + L" -l";
    UniqueHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_input) {
        error = "could not open NUL for idevice_id: " + win32_error_message(GetLastError());
        return false;
    }

    // The child inherits these two handles and nothing else: not the live socket of a
    // connection, nor an inheritable handle another thread happens to hold at this moment.
    HANDLE inherited[2] = {null_input.get(), write_end.get()};
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<std::uint8_t> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (list_size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        error = "could not prepare idevice_id's handles: " + win32_error_message(GetLastError());
        return false;
    }
    const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&DeleteProcThreadAttributeList)>
        list_owner(list, DeleteProcThreadAttributeList);
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
        error = "could not prepare idevice_id's handles: " + win32_error_message(GetLastError());
        return false;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = write_end.get();
    startup.lpAttributeList = list;
    PROCESS_INFORMATION process_info{};
    const BOOL started =
        CreateProcessW(idevice_id_path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                       &process_info);
    const DWORD start_error = GetLastError();
    // Only the child may hold the write end now, so the read end ends when the child does.
    null_input.reset();
    write_end.reset();
    if (!started) {
        error =
            "Could not start bundled idevice_id.exe. Verify that all libimobiledevice DLLs were copied "
            "beside the app "
            "and that Apple Mobile Device Support is installed. " +
            win32_error_message(start_error);
        return false;
    }
    UniqueHandle process(process_info.hProcess);
    UniqueHandle thread(process_info.hThread);

    // Read while waiting: a tool whose output outgrows the pipe would otherwise block in its
    // write until the time-out and lose what it wrote.
    PipeReader reader(read_end.get());

    std::string wait_error;
    const HANDLE waits[2] = {process.get(), stop_event};
    const DWORD wait =
        WaitForMultipleObjects(stop_event != nullptr ? 2 : 1, waits, FALSE, kDiscoveryTimeoutMs);
    if (wait == WAIT_TIMEOUT) {
        terminate_and_wait(process.get());
        wait_error =
            "idevice_id timed out. Restart Apple Mobile Device Service, unlock the iPhone, and reconnect the "
            "USB cable.";
    } else if (wait == WAIT_FAILED) {
        const DWORD code = GetLastError();
        terminate_and_wait(process.get());
        wait_error = "waiting for idevice_id failed: " + win32_error_message(code);
    } else if (stop_event != nullptr && wait == WAIT_OBJECT_0 + 1) {
        terminate_and_wait(process.get());
        wait_error = kDiscoveryCancelledText;
    } else if (wait != WAIT_OBJECT_0) {
        terminate_and_wait(process.get());
        wait_error = "idevice_id ended in an unexpected wait state.";
    }

    const std::string output = reader.finish();
    read_end.reset();

    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.get(), &exit_code)) exit_code = 0xFFFFFFFF;
    devices.output = tunnel::trim_ascii_whitespace(output);
    devices.exit_code = exit_code;
    if (!wait_error.empty()) {
        error = std::move(wait_error);
        return false;
    }
    if (exit_code == 0) {
        for (auto& udid : tunnel::parse_device_list(output)) devices.udids.push_back(wide_from_u16(udid));
        return true;
    }
    error = tunnel::discovery_failed_text(exit_code, devices.output);
    return false;
}

}  // namespace velmo::windows
