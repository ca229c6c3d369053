#include "tunnel/iproxy_tunnel.h"

#include <windows.h>

#include "diagnostics/error_text.h"
#include "diagnostics/utf16.h"
#include "tunnel/device_discovery.h"
#include "tunnel/device_text.h"

namespace velmo::windows {

namespace {

// The longest stop waits for the process to end, so start, which calls stop first, can block for
// this long before it launches anything.
constexpr DWORD kStopWaitMs = 1000;

}  // namespace

bool iproxy_running_after_start(const IproxyLiveness& reading, std::uint16_t local_port, std::string& error) {
    error.clear();
    switch (reading.wait) {
        case WAIT_TIMEOUT:
            return true;
        case WAIT_FAILED:
            error = "waiting for iproxy failed: " + win32_error_message(reading.wait_error);
            return false;
        case WAIT_OBJECT_0:
            // Without this check the default exit code 0 would be reported as if iproxy had really
            // returned it.
            if (!reading.exit_code_read) {
                error =
                    "reading the iproxy exit code failed: " + win32_error_message(reading.exit_code_error);
                return false;
            }
            error = tunnel::iproxy_exited_text(reading.exit_code, local_port);
            return false;
        default:
            error = "iproxy ended in an unexpected wait state.";
            return false;
    }
}

bool IproxyTunnel::start(const IproxyConfig& config, std::string& error) {
    stop();
    error.clear();
    if (config.local_port == 0 || config.device_port == 0) {
        error = "iproxy ports must be between 1 and 65535";
        return false;
    }
    if (!config.udid.empty() && !tunnel::is_valid_udid(u16_from_wide(config.udid))) {
        error = "device UDID contains unsupported characters";
        return false;
    }
    if (!is_existing_file(config.iproxy_path)) {
        error =
            "Bundled iproxy.exe was not found beside velmo_preview.exe. Rebuild with a valid "
            "VELMO_LIBIMOBILEDEVICE_DIR.";
        return false;
    }

    job_.reset(CreateJobObjectW(nullptr, nullptr));
    if (!job_) {
        error = win32_error_message(GetLastError());
        return false;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        error = win32_error_message(GetLastError());
        stop();
        return false;
    }

    std::wstring command_line = wide_from_u16(
        tunnel::iproxy_command_line(u16_from_wide(config.iproxy_path), u16_from_wide(config.udid),
                                    config.local_port, config.device_port, GetCurrentProcessId()));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process_info{};
    // Suspended until it is in the job: a receiver that dies in between leaves no iproxy
    // holding the port.
    if (!CreateProcessW(config.iproxy_path.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process_info)) {
        error =
            "Could not start bundled iproxy.exe. Verify that its DLLs are beside the app and Apple Mobile "
            "Device Support is installed. " +
            win32_error_message(GetLastError());
        stop();
        return false;
    }
    process_.reset(process_info.hProcess);
    thread_.reset(process_info.hThread);
    if (!AssignProcessToJobObject(job_.get(), process_.get())) {
        error = "could not supervise iproxy: " + win32_error_message(GetLastError());
        // Outside the job, closing the job would not end it: end it here so that no iproxy
        // keeps running unsupervised.
        TerminateProcess(process_.get(), 1);
        stop();
        return false;
    }
    if (ResumeThread(thread_.get()) == static_cast<DWORD>(-1)) {
        error = "could not start iproxy: " + win32_error_message(GetLastError());
        stop();  // in the job: closing it ends the suspended process
        return false;
    }

    IproxyLiveness reading;
    reading.wait = WaitForSingleObject(process_.get(), liveness_wait_ms_);
    if (reading.wait == WAIT_FAILED) reading.wait_error = GetLastError();
    if (reading.wait == WAIT_OBJECT_0) {
        reading.exit_code_read = GetExitCodeProcess(process_.get(), &reading.exit_code) != FALSE;
        if (!reading.exit_code_read) reading.exit_code_error = GetLastError();
    }
    if (!iproxy_running_after_start(reading, config.local_port, error)) {
        stop();
        return false;
    }
    log_.write("info", "iproxy_started",
               {{"local_port", std::to_string(config.local_port)},
                {"device_port", std::to_string(config.device_port)},
                {"device", config.udid.empty() ? "automatic" : "selected"}});
    return true;
}

void IproxyTunnel::stop() {
    // The job is the only holder of the kill-on-close limit: closing it ends iproxy.
    job_.reset();
    thread_.reset();
    if (process_) {
        // The process handle outlives the job handle so that the end can be awaited, which gives
        // iproxy time to release its local port before a restart. If the wait runs out, the handle
        // is closed all the same.
        WaitForSingleObject(process_.get(), kStopWaitMs);
        process_.reset();
    }
}

bool IproxyTunnel::is_running() const {
    // A wait of zero only polls. A failed wait counts as not running, as does a tunnel without a
    // process.
    return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace velmo::windows
