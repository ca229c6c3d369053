// Supervises libimobiledevice's iproxy.exe, which forwards a loopback port to the phone over
// USB. The process lives in a kill-on-close job, so it never outlives the receiver.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows {

struct IproxyConfig {
    std::wstring iproxy_path;
    std::uint16_t local_port = 57321;
    std::uint16_t device_port = 57321;
    std::wstring udid;  // empty: iproxy picks the device
};

// What start reads after its 250 ms liveness wait.
struct IproxyLiveness {
    DWORD wait = WAIT_TIMEOUT;   // WaitForSingleObject's result
    DWORD wait_error = 0;        // GetLastError after a failed wait
    bool exit_code_read = true;  // GetExitCodeProcess succeeded (asked only when the process ended)
    DWORD exit_code = 0;
    DWORD exit_code_error = 0;  // GetLastError after a failed read
};

// True when iproxy is taken as running: only a wait that timed out says so. A failed wait or
// an unreadable exit code is a failure with its stage text, never "running" or "code 0".
bool iproxy_running_after_start(const IproxyLiveness& reading, std::uint16_t local_port, std::string& error);

// Not thread-safe: start, is_running and stop never overlap (connection thread, then the
// thread that stops the session).
inline constexpr DWORD kIproxyLivenessWaitMs = 250;

class IproxyTunnel {
public:
    // liveness_wait_ms: how long a new iproxy must survive to count as running. Tests that need
    // an exit to be seen however slowly a loaded machine starts the process pass a longer one.
    explicit IproxyTunnel(StructuredLog& log, DWORD liveness_wait_ms = kIproxyLivenessWaitMs)
        : log_(log), liveness_wait_ms_(liveness_wait_ms) {}
    IproxyTunnel(const IproxyTunnel&) = delete;
    IproxyTunnel& operator=(const IproxyTunnel&) = delete;
    ~IproxyTunnel() { stop(); }

    // Ends any earlier run, then starts iproxy; true when it still runs after the liveness wait. On false
    // no handle is left open and no started process is left running.
    bool start(const IproxyConfig& config, std::string& error);
    // Closes the job (which ends iproxy) and the handles; safe when idle and twice.
    void stop();
    // A process is held and has not ended.
    bool is_running() const;
    // The process id of the current run, 0 when none.
    DWORD pid() const { return process_ ? GetProcessId(process_.get()) : 0; }

private:
    StructuredLog& log_;
    DWORD liveness_wait_ms_;
    UniqueHandle job_;
    UniqueHandle process_;
    UniqueHandle thread_;
};

}  // namespace velmo::windows
