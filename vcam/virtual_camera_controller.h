// The Windows 11 virtual camera "Velmo": its lifecycle on a worker thread, the frame pipe and
// shared textures it owns while active, and the publishing of every decoded picture into them.
// The decisions live in VirtualCameraLifecycle; this is the port that carries them out.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <d3d11_1.h>
#include <wrl/client.h>

#include <cstdint>
#include <memory>
#include <string>

#include "decoder/decoded_frame.h"
#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"
#include "platform/virtual_camera.h"
#include "render/renderer_platform.h"
#include "vcam/camera_processor.h"
#include "vcam/frame_pipe_server.h"
#include "vcam/virtual_camera_binder.h"
#include "vcam/virtual_camera_lifecycle.h"

namespace velmo::windows {

using vcam::VirtualCameraState;
using vcam::VirtualCameraStatus;

inline constexpr std::uint32_t kPipeReadyWaitMs = 2000;

// What the controller takes from the system; a test machine replaces what it lacks (the video
// interfaces, Windows 11, keyed-mutex textures, the registered source).
class VirtualCameraPlatform : public VideoPlatform {
public:
    // RtlGetVersion's major version and build; false when it cannot be called.
    virtual bool windows_version(std::uint32_t& major, std::uint32_t& build);
    // cancel is set when the window closes: a wait for the elevated registration ends on it.
    // The program hands in its installation here; on its own the camera cannot register.
    virtual bool ensure_source_registered(StructuredLog& log, HANDLE cancel, std::string& error);
    virtual bool probe_source_contract(StructuredLog& log, std::string& error);
    virtual const VirtualCameraFunctions& camera_functions() { return system_virtual_camera_functions(); }
    virtual std::unique_ptr<SlotFactory> slot_factory() { return d3d11_slot_factory(); }
    virtual std::u16string pipe_name() { return std::u16string(pipe::kFramePipeName); }
    // 16 bytes from the system's random generator (BCryptGenRandom); false with its status.
    virtual bool make_pipe_token(pipe::PipeToken& token, std::int32_t& status);
};

// What the controller asks of the device at construction; each may be missing.
struct DeviceInterfaces {
    Microsoft::WRL::ComPtr<ID3D11Device1> device1;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;  // the immediate one
    Microsoft::WRL::ComPtr<ID3D11VideoDevice> video_device;
    Microsoft::WRL::ComPtr<ID3D11VideoContext> video_context;
    Microsoft::WRL::ComPtr<ID3D11VideoContext1> video_context1;  // only for mirroring
};
DeviceInterfaces query_device_interfaces(VideoPlatform& platform, ID3D11Device* device);

class VirtualCameraController : private vcam::CameraPort {
public:
    // UI thread. A missing device or video interface only makes start fail.
    VirtualCameraController(StructuredLog& log, ID3D11Device* device,
                            std::unique_ptr<VirtualCameraPlatform> platform = nullptr);
    VirtualCameraController(const VirtualCameraController&) = delete;
    VirtualCameraController& operator=(const VirtualCameraController&) = delete;
    // UI thread: no worker, pipe thread, camera or texture outlives it.
    ~VirtualCameraController() override;

    // UI thread; each is ignored in a state where it cannot apply.
    void start_async() { lifecycle_.start_async(); }
    void stop_async() { lifecycle_.stop_async(); }
    // UI thread, when the main window closes.
    void stop_and_wait() { lifecycle_.stop_and_wait(); }

    // Any thread.
    VirtualCameraStatus status() const;
    void set_state(VirtualCameraState state, std::string text) {
        lifecycle_.set_state(state, std::move(text));
    }
    void set_status_detail(bool error_mark, std::string text) {
        lifecycle_.set_status_detail(error_mark, std::move(text));
    }

    // Decoder thread, for every decoded picture before the preview shows it. Costs one status
    // read while no camera client is attached; never waits for the client.
    void publish(const DecodedFrame& frame);

private:
    // vcam::CameraPort, on the worker thread (and the UI thread when the window closes).
    bool begin_worker() override;
    void end_worker() override;
    bool windows_version(std::uint32_t& major, std::uint32_t& build) override {
        return platform_->windows_version(major, build);
    }
    bool device_interfaces_present() override;
    bool ensure_source_registered(std::string& error) override {
        return platform_->ensure_source_registered(log_, cancel_.get(), error);
    }
    void cancel_waits() override { SetEvent(cancel_.get()); }
    void allow_waits() override { ResetEvent(cancel_.get()); }
    bool probe_source_contract(std::string& error) override {
        return platform_->probe_source_contract(log_, error);
    }
    bool grant_frame_server_handle_access(std::string& error) override {
        return pipe_.grant_frame_server_handle_access(error);
    }
    void revoke_frame_server_handle_access() override { pipe_.revoke_frame_server_handle_access(); }
    bool create_shared_textures(std::string& error) override { return pipe_.create_shared_textures(error); }
    // A fresh token for every start: its pipe, and the camera it is handed to.
    bool start_pipe_thread(std::string& error) override;
    std::int32_t create_camera() override;
    std::int32_t start_camera() override;
    std::int32_t stop_camera() override;
    std::int32_t shutdown_camera() override;
    bool camera_held() const override { return camera_ != nullptr; }
    std::string camera_symbolic_link() override;
    void stop_pipe_thread() override { pipe_.stop_pipe_thread(); }
    void release_shared_textures() override;
    void clear_attachment() override { pipe_.clear_attachment(); }
    void reset_counters() override { pipe_.reset_counters(); }
    bool client_attached() const override { return pipe_.client_attached(); }
    void log(std::string_view level, std::string_view event, const vcam::LogFields& fields) override;

    StructuredLog& log_;
    const std::unique_ptr<VirtualCameraPlatform> platform_;
    const UniqueHandle cancel_;  // manual reset
    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    const DeviceInterfaces interfaces_;
    Microsoft::WRL::ComPtr<IMFVirtualCamera> camera_;  // worker; held while active
    pipe::PipeToken token_{};                          // worker; this start's
    CameraProcessor processor_;                        // decoder thread, inside the pipe's ring lock
    FramePipeServer pipe_;
    // Last: destroyed first, its stop running while everything above still exists.
    vcam::VirtualCameraLifecycle lifecycle_{*this};
};

}  // namespace velmo::windows
