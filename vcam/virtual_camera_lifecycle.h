// The virtual camera's lifecycle without Windows: the state and status text the UI shows, and
// the start, abort and stop sequences on a worker thread, over a port with one operation per
// step (the controller fills it with Media Foundation, the frame pipe and the installation).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vcam/virtual_camera_rules.h"

namespace velmo::vcam {

using LogFields = std::vector<std::pair<std::string, std::string>>;

class CameraPort {
public:
    virtual ~CameraPort() = default;
    // The worker's apartment (COM, multithreaded); end only when begin succeeded.
    virtual bool begin_worker() = 0;
    virtual void end_worker() = 0;
    // Major version and build; false when they cannot be read (the build then counts as 0).
    virtual bool windows_version(std::uint32_t& major, std::uint32_t& build) = 0;
    virtual bool device_interfaces_present() = 0;
    // May wait for the elevated registration; cancel_waits ends that wait (it then fails), and
    // allow_waits, before the next start, lets it wait again.
    virtual bool ensure_source_registered(std::string& error) = 0;
    virtual void cancel_waits() = 0;
    virtual void allow_waits() = 0;
    virtual bool probe_source_contract(std::string& error) = 0;
    virtual bool grant_frame_server_handle_access(std::string& error) = 0;
    // The grant taken back once the pipe and the textures are gone; nothing when none is held.
    virtual void revoke_frame_server_handle_access() = 0;
    virtual bool create_shared_textures(std::string& error) = 0;
    // Starts the pipe thread and waits (2 s) until it is ready; false with its error or "".
    virtual bool start_pipe_thread(std::string& error) = 0;
    // HRESULTs of MFCreateVirtualCamera and of IMFVirtualCamera::Start; a created camera is
    // held until shutdown_camera.
    virtual std::int32_t create_camera() = 0;
    virtual std::int32_t start_camera() = 0;
    virtual std::int32_t stop_camera() = 0;
    virtual std::int32_t shutdown_camera() = 0;  // and releases it
    virtual bool camera_held() const = 0;
    // After a successful start: the device's symbolic link Windows gave the camera ("" when it
    // gave none), the one sure way to find it among the cameras (its name gets a suffix).
    virtual std::string camera_symbolic_link() = 0;
    // Stop flag, waiters woken, pipe I/O cancelled, pipe thread joined; then the textures.
    virtual void stop_pipe_thread() = 0;
    virtual void release_shared_textures() = 0;
    virtual void clear_attachment() = 0;  // client_attached and the pending notice
    virtual void reset_counters() = 0;
    virtual bool client_attached() const = 0;
    virtual void log(std::string_view level, std::string_view event, const LogFields& fields) = 0;
};

inline constexpr char kClientConnectedText[] = "Active \u2014 camera client connected";

class VirtualCameraLifecycle {
public:
    explicit VirtualCameraLifecycle(CameraPort& port) : port_(port) {}
    VirtualCameraLifecycle(const VirtualCameraLifecycle&) = delete;
    VirtualCameraLifecycle& operator=(const VirtualCameraLifecycle&) = delete;
    // Joins the worker, stops, joins again: no worker outlives the lifecycle.
    ~VirtualCameraLifecycle() { stop_and_wait(); }

    // UI thread. Only from not active or error (start) and active or error (stop); otherwise
    // ignored, so a start never overlaps a stop.
    void start_async();
    void stop_async();
    // UI thread, when the window closes: a start waiting for registration is cancelled first.
    void stop_and_wait();

    // State, text and error mark; the counters and the flag are the port's to fill.
    VirtualCameraStatus status() const;
    // The state alone, for the publisher's check of every frame: no text is copied.
    VirtualCameraState state() const;
    void set_state(VirtualCameraState state, std::string text);
    void set_status_detail(bool error_mark, std::string text);

    // On the worker; public for the tests of the sequences themselves.
    bool run_start(std::string& error);
    void run_stop();

private:
    void abort_start();
    void join_worker();

    CameraPort& port_;
    mutable std::mutex mutex_;  // the status mutex: state, text, error mark
    VirtualCameraStatus status_;
    std::thread worker_;  // UI thread only
    bool failure_logged_ = false;  // the worker's: run_start wrote the failure's own record
};

}  // namespace velmo::vcam
