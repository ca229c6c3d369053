#include "vcam/virtual_camera_lifecycle.h"

namespace velmo::vcam {

VirtualCameraStatus VirtualCameraLifecycle::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

VirtualCameraState VirtualCameraLifecycle::state() const {
    std::lock_guard lock(mutex_);
    return status_.state;
}

// Leaves error_mark as it was; only set_status_detail changes the mark.
void VirtualCameraLifecycle::set_state(VirtualCameraState state, std::string text) {
    std::lock_guard lock(mutex_);
    status_.state = state;
    status_.text = std::move(text);
}

void VirtualCameraLifecycle::set_status_detail(bool error_mark, std::string text) {
    std::lock_guard lock(mutex_);
    status_.error_mark = error_mark;
    status_.text = std::move(text);
}

void VirtualCameraLifecycle::join_worker() {
    // A finished thread stays joinable until it is joined, and assigning to a joinable std::thread
    // terminates the process, so both async calls come through here before they assign worker_.
    if (worker_.joinable()) worker_.join();
}

void VirtualCameraLifecycle::start_async() {
    const VirtualCameraState state = status().state;
    if (state != VirtualCameraState::not_active && state != VirtualCameraState::error) return;
    // A failing worker publishes error before it logs and ends its apartment, so it may still be
    // running when that state is seen here.
    join_worker();
    port_.allow_waits();
    // Published before the thread exists: a repeated call is then ignored, and this text cannot
    // overwrite a result the worker has already set.
    set_state(VirtualCameraState::starting, kRegisteringText);
    try {
        worker_ = std::thread([this] {
            const bool apartment = port_.begin_worker();
            std::string error;
            bool started = false;
            // An exception leaving a thread function would terminate the process; here it becomes
            // an ordinary failed start.
            try {
                started = run_start(error);
            } catch (...) {
                error = "The virtual camera could not be started (unexpected failure).";
            }
            if (!started) {
                set_state(VirtualCameraState::error, error);
                // Every failed start leaves a record, a declined approval included, so that what
                // the panel says can be read from the log too.
                if (!failure_logged_) port_.log("error", "virtual_camera_start_ended", {{"error", error}});
            }
            if (apartment) port_.end_worker();
        });
    } catch (...) {
        set_state(VirtualCameraState::error, "The virtual camera could not be started (no worker thread).");
    }
}

void VirtualCameraLifecycle::stop_async() {
    const VirtualCameraState state = status().state;
    // Error is accepted too: a start that ended in an exception may still hold resources, and
    // run_stop releases them.
    if (state != VirtualCameraState::active && state != VirtualCameraState::error) return;
    join_worker();
    set_state(VirtualCameraState::stopping, kStoppingText);
    try {
        worker_ = std::thread([this] {
            const bool apartment = port_.begin_worker();
            try {
                run_stop();
            } catch (...) {
            }
            set_state(VirtualCameraState::not_active, kNotActiveText);
            if (apartment) port_.end_worker();
        });
    } catch (...) {
        // When no thread can be created, the stop runs on the caller, which blocks until it is
        // done.
        run_stop();
        set_state(VirtualCameraState::not_active, kNotActiveText);
    }
}

void VirtualCameraLifecycle::stop_and_wait() {
    port_.cancel_waits();
    join_worker();
    // Runs on the calling thread whatever the state is, so a start that succeeded just before the
    // join is undone as well.
    run_stop();
    join_worker();
    set_state(VirtualCameraState::not_active, kNotActiveText);
}

bool VirtualCameraLifecycle::run_start(std::string& error) {
    failure_logged_ = false;
    std::uint32_t major = 0, build = 0;
    if (!port_.windows_version(major, build)) major = build = 0;
    if (!windows_supports_virtual_camera(major, build)) {
        error = windows_build_text(build);
        return false;
    }
    if (!port_.device_interfaces_present()) {
        error = kDeviceInterfacesText;
        return false;
    }
    set_state(VirtualCameraState::starting, kCheckingRegistrationText);
    if (!port_.ensure_source_registered(error)) return false;
    set_state(VirtualCameraState::starting, kVerifyingInterfacesText);
    if (!port_.probe_source_contract(error)) return false;
    set_state(VirtualCameraState::starting, kRegisteringText);
    if (!port_.grant_frame_server_handle_access(error)) return false;
    if (!port_.create_shared_textures(error)) {
        port_.release_shared_textures();
        port_.revoke_frame_server_handle_access();
        return false;
    }
    std::string pipe_error;
    if (!port_.start_pipe_thread(pipe_error)) {
        error = pipe_error.empty() ? kPipeTimeoutText : pipe_error;
        abort_start();
        return false;
    }
    const std::int32_t created = port_.create_camera();
    if (created < 0) {
        abort_start();
        error = create_failure_text(created);
        failure_logged_ = true;
        port_.log("error", "virtual_camera_create_failed",
                  {{"hresult", hresult_text(created)}, {"error", error}});
        return false;
    }
    const std::int32_t started = port_.start_camera();
    if (started < 0) {
        port_.shutdown_camera();
        abort_start();
        error = start_failure_text(started);
        failure_logged_ = true;
        port_.log("error", "virtual_camera_start_failed",
                  {{"hresult", hresult_text(started)},
                   {"hresult_name", std::string(start_hresult_name(started))},
                   {"error", error}});
        return false;
    }
    port_.reset_counters();
    // A client that attached while the camera was starting is already connected.
    // The record first: whoever sees the state active finds it written.
    const std::string link = port_.camera_symbolic_link();
    port_.log("info", "virtual_camera_started",
              {{"name", "Velmo"},
               {"symbolic_link", link.empty() ? "unknown" : link},
               {"format", "NV12"},
               {"resolution", "1920x1080"},
               {"fps", "30"},
               {"lifetime", "session"},
               {"access", "current_user"},
               {"frame_fanout", "D3D11_shared_textures"}});
    const std::string text = port_.client_attached() ? kClientConnectedText : kWaitingForClientText;
    set_status_detail(false, text);
    set_state(VirtualCameraState::active, text);
    return true;
}

// Undoes run_start in reverse: the pipe thread that was started last goes first, the handle grant
// goes last.
void VirtualCameraLifecycle::abort_start() {
    port_.stop_pipe_thread();
    port_.release_shared_textures();
    port_.revoke_frame_server_handle_access();
}

void VirtualCameraLifecycle::run_stop() {
    if (port_.camera_held()) {
        const std::int32_t stopped = port_.stop_camera();
        // Called even when the stop failed, because this is what releases the camera; a failure of
        // either call makes the record a warning.
        const std::int32_t shut = port_.shutdown_camera();
        port_.log(
            stopped >= 0 && shut >= 0 ? "info" : "warning", "virtual_camera_stopped",
            {{"stop_hresult", hresult_text(stopped)}, {"shutdown_hresult", hresult_text(shut)}});
    }
    port_.stop_pipe_thread();
    port_.clear_attachment();
    port_.release_shared_textures();
    port_.revoke_frame_server_handle_access();
}

}  // namespace velmo::vcam
