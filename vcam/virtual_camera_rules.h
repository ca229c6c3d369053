// The virtual camera controller's decisions without Windows: its states and their names, the
// Windows build it needs, the texts a failed create or start shows (by HRESULT), and where a
// picture of any size and rotation lands in the 1920x1080 camera frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/hresult_text.h"

namespace velmo::vcam {

enum class VirtualCameraState : std::uint32_t {
    not_active = 0,
    starting = 1,
    active = 2,
    stopping = 3,
    error = 4
};
// "not active", "starting", "active", "stopping", "error", or "unknown".
std::string_view virtual_camera_state_name(std::uint32_t state);

// What the control UI shows of the camera; the counters and the flag are the frame pipe's.
struct VirtualCameraStatus {
    VirtualCameraState state = VirtualCameraState::not_active;
    std::string text = "Not active";
    std::uint64_t published_total = 0;
    std::uint64_t dropped_total = 0;
    bool client_attached = false;
    bool error_mark = false;
};

inline constexpr char kNotActiveText[] = "Not active";
inline constexpr char kRegisteringText[] = "Registering with Camera Frame Server\u2026";
inline constexpr char kCheckingRegistrationText[] = "Checking Camera Frame Server registration\u2026";
inline constexpr char kVerifyingInterfacesText[] = "Verifying Camera Frame Server interfaces\u2026";
inline constexpr char kStoppingText[] = "Stopping virtual camera\u2026";
inline constexpr char kWaitingForClientText[] = "Active \u2014 waiting for a camera client";
inline constexpr char kDeviceInterfacesText[] =
    "The active D3D11 device does not expose the video interfaces needed by the Velmo virtual camera.";
inline constexpr char kPipeTimeoutText[] = "Timed out while creating the Camera Frame Server IPC pipe.";

// MFCreateVirtualCamera exists from Windows 11 build 22000; an unreadable version counts as 0.
inline constexpr std::uint32_t kMinimumBuild = 22000;
bool windows_supports_virtual_camera(std::uint32_t major, std::uint32_t build);
std::string windows_build_text(std::uint32_t build);


// The text of a failed MFCreateVirtualCamera and of a failed IMFVirtualCamera::Start.
std::string create_failure_text(std::int32_t hr);
std::string start_failure_text(std::int32_t hr);
// "MF_E_SHUTDOWN", "MF_E_UNSUPPORTED_FORMAT" or "other".
std::string_view start_hresult_name(std::int32_t hr);

// The probe's failure list as the start's error text.
std::string contract_failure_text(const std::vector<std::string>& failures);
// A media-type entry: "<name> (0x...)".
std::string contract_entry(std::string_view name, std::int32_t hr);
// The registered class factory could not make the activation object.
std::string class_factory_failure_text(std::int32_t hr);

// Who may duplicate the shared textures' handles out of the receiver. Frame Server runs as
// LocalService, like many services; when its service SID is in its token (SID type unrestricted,
// 1, or restricted, 3) the grant goes to NT SERVICE\FrameServer alone. Otherwise, or when the
// type cannot be read, LocalService, with the reason for the log.
struct HandleGrantee {
    bool frame_server_only = false;  // NT SERVICE\FrameServer; false: LocalService
    std::string reason;
};
HandleGrantee frame_server_grantee(std::optional<std::uint32_t> service_sid_type, std::string_view why_unread = {});

struct CameraRect {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const CameraRect&) const = default;
};
struct CameraFit {
    CameraRect source;       // the picture area at the top-left of the decoded texture
    CameraRect destination;  // centred in the camera frame, even sizes
};
inline constexpr std::uint32_t kCameraWidth = 1920;
inline constexpr std::uint32_t kCameraHeight = 1080;
// Fitted into 1920x1080 keeping the aspect (of the rotated picture for a quarter turn); nothing
// for a zero side, which would divide by zero.
std::optional<CameraFit> camera_fit(std::uint32_t width, std::uint32_t height, std::uint32_t rotation);

}  // namespace velmo::vcam
