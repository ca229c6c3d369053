// The virtual camera lifecycle's port as a script and a record: each step's result is set
// beforehand, and every call is recorded with the status text shown when it ran.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vcam/virtual_camera_lifecycle.h"

namespace velmo::vcam::test {

class RecordingPort : public CameraPort {
public:
    // Script.
    std::uint32_t major = 10, build = 22621;
    bool version_readable = true;
    bool devices = true;
    std::string registration_error, probe_error, grant_error, textures_error;
    bool pipe_ready = true;
    std::string pipe_error;
    std::int32_t create_result = 0, start_result = 0, stop_result = 0, shutdown_result = 0;
    bool attached = false;
    bool hold_registration = false;  // ensure_source_registered waits until released

    // Recorded.
    std::vector<std::string> calls;
    // Lines up with calls index by index only if lifecycle is set before the first call; while it
    // is null, nothing is added here.
    std::vector<std::string> texts_seen;                    // the status text when each step ran
    std::vector<std::pair<std::string, std::string>> logs;  // level, event
    std::vector<LogFields> log_fields;
    // Not owned. While it is set, record calls its status() with mutex_ held, so status() must not
    // reach a method here that locks.
    VirtualCameraLifecycle* lifecycle = nullptr;

    // The waiting registration then ends as registration_error says, which is success if that is
    // empty.
    void release_registration() {
        std::lock_guard lock(mutex_);
        hold_registration = false;
        released_.notify_all();
    }
    // Copies under the lock, so a test can look while another thread is still recording.
    std::vector<std::string> recorded_calls() {
        std::lock_guard lock(mutex_);
        return calls;
    }

    bool begin_worker() override { return record("begin_worker"), true; }
    void end_worker() override { record("end_worker"); }
    bool windows_version(std::uint32_t& m, std::uint32_t& b) override {
        record("version");
        m = major;
        b = build;
        return version_readable;
    }
    bool device_interfaces_present() override { return record("devices"), devices; }
    bool ensure_source_registered(std::string& error) override {
        record("register");
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !hold_registration; });
        return fail_with(registration_error, error);
    }
    bool probe_source_contract(std::string& error) override {
        return record("probe"), fail_with(probe_error, error);
    }
    bool grant_frame_server_handle_access(std::string& error) override {
        record("grant");
        grant_held = grant_error.empty();
        return fail_with(grant_error, error);
    }
    void revoke_frame_server_handle_access() override {
        record("revoke");
        grant_held = false;
    }
    bool create_shared_textures(std::string& error) override {
        record("textures");
        textures_held = textures_error.empty();
        return fail_with(textures_error, error);
    }
    bool start_pipe_thread(std::string& error) override {
        record("pipe");
        pipe_running = true;
        error = pipe_error;
        return pipe_ready;
    }
    std::string symbolic_link = "\\\\?\\SWD#VCAMDEVAPI#velmo-test";  // what Windows gave the started camera
    std::int32_t create_camera() override {
        record("create");
        camera = create_result >= 0;
        return create_result;
    }
    std::int32_t start_camera() override { return record("start"), start_result; }
    std::int32_t stop_camera() override { return record("stop_camera"), stop_result; }
    std::int32_t shutdown_camera() override {
        record("shutdown_camera");
        camera = false;
        return shutdown_result;
    }
    bool camera_held() const override { return camera; }
    std::string camera_symbolic_link() override { return symbolic_link; }
    void stop_pipe_thread() override {
        record("stop_pipe");
        pipe_running = false;
    }
    void release_shared_textures() override {
        record("release_textures");
        textures_held = false;
    }
    void clear_attachment() override { record("clear_attachment"); }
    void reset_counters() override { record("reset_counters"); }
    bool client_attached() const override { return attached; }
    // A cancelled wait for registration ends, failing.
    void cancel_waits() override {
        record("cancel_waits");
        std::lock_guard lock(mutex_);
        if (hold_registration) registration_error = "cancelled";
        hold_registration = false;
        released_.notify_all();
    }
    void allow_waits() override { record("allow_waits"); }
    void log(std::string_view level, std::string_view event, const LogFields& fields) override {
        std::lock_guard lock(mutex_);
        logs.emplace_back(std::string(level), std::string(event));
        log_fields.push_back(fields);
    }

    bool camera = false, pipe_running = false, textures_held = false, grant_held = false;

private:
    void record(const char* call) {
        std::lock_guard lock(mutex_);
        calls.emplace_back(call);
        if (lifecycle != nullptr) texts_seen.push_back(lifecycle->status().text);
    }
    bool fail_with(const std::string& scripted, std::string& error) {
        if (scripted.empty()) return true;
        error = scripted;
        return false;
    }
    std::mutex mutex_;
    std::condition_variable released_;
};

}  // namespace velmo::vcam::test
