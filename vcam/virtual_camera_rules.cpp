#include "vcam/virtual_camera_rules.h"

#include <cstdio>

namespace velmo::vcam {

namespace {

// Failure codes have the top bit set and exceed the positive range of int32_t, so the cast yields
// the negative value that the port returns: 0x80070005 becomes -2147024891. Being constexpr, they
// can serve as case labels below.
constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154);
constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0x80070005);
constexpr std::int32_t kNoInterface = static_cast<std::int32_t>(0x80004002);
constexpr std::int32_t kShutdown = static_cast<std::int32_t>(0xC00D3E85);
constexpr std::int32_t kUnsupportedFormat = static_cast<std::int32_t>(0xC00D3E98);

}  // namespace

// Takes the raw number, so a value outside the enum still gets an answer. The cases repeat the
// values of VirtualCameraState and must change with them. The returned views point at string
// literals and stay valid for the whole run.
std::string_view virtual_camera_state_name(std::uint32_t state) {
    switch (state) {
        case 0:
            return "not active";
        case 1:
            return "starting";
        case 2:
            return "active";
        case 3:
            return "stopping";
        case 4:
            return "error";
        default:
            return "unknown";
    }
}

bool windows_supports_virtual_camera(std::uint32_t major, std::uint32_t build) {
    // Windows 11 still reports major version 10, so the build number decides: 10 with 22000
    // passes, 10 with 19045 does not, and the 0 and 0 of an unreadable version fails.
    return major >= 10 && build >= kMinimumBuild;
}

std::string windows_build_text(std::uint32_t build) {
    return "MFCreateVirtualCamera requires Windows 11 build 22000 or newer (detected build " +
           std::to_string(build) + ").";
}

HandleGrantee frame_server_grantee(std::optional<std::uint32_t> service_sid_type, std::string_view why_unread) {
    constexpr std::uint32_t kUnrestricted = 1, kRestricted = 3;  // SERVICE_SID_TYPE_*
    if (!service_sid_type) return {false, "Frame Server's service SID type could not be read: " + std::string(why_unread)};
    if (*service_sid_type == kUnrestricted || *service_sid_type == kRestricted)
        return {true, "Frame Server's token carries its service SID (type " + std::to_string(*service_sid_type) + ")"};
    return {false, "Frame Server's service SID type is " + std::to_string(*service_sid_type) +
                       " (none): its token carries only LocalService"};
}

// The texts for known codes leave the number out; run_start logs it separately as hresult. The
// first text can speak of a successful probe because run_start creates the camera only after
// ensure_source_registered and probe_source_contract have succeeded.
std::string create_failure_text(std::int32_t hr) {
    switch (hr) {
        case kClassNotRegistered:
            return "MFCreateVirtualCamera could not resolve Velmo's source CLSID after the 64-bit HKLM "
                   "registration probe succeeded. Inspect virtual_camera_registration_probe in the log.";
        case kAccessDenied:
            return "Windows denied virtual-camera creation. Check Windows camera privacy settings and Camera "
                   "Frame Server access.";
        default:
            return "MFCreateVirtualCamera failed (" + hresult_text(hr) +
                   "). Check Windows 11, Frame Server, and COM source registration.";
    }
}

// Kept apart from create_failure_text because the same code calls for different advice at this
// later step: access denied, for example, is worded for registration here and for creation there.
std::string start_failure_text(std::int32_t hr) {
    switch (hr) {
        case kClassNotRegistered:
            return "Camera Frame Server returned REGDB_E_CLASSNOTREG even though Velmo verified the 64-bit "
                   "HKLM source registration. Close Camera, Zoom, OBS, and Teams and retry; if it persists, "
                   "inspect virtual_camera_registration_probe in the log.";
        case kAccessDenied:
            return "Windows denied virtual-camera registration. Check Camera privacy settings; CurrentUser "
                   "registration itself does not normally require administrator rights.";
        case kNoInterface:
            return "Camera Frame Server rejected a COM interface after Velmo's local interface preflight "
                   "succeeded. Inspect virtual_camera_interface_probe in the log and confirm that the "
                   "registered DLL matches this build.";
        case kShutdown:
            return "Camera Frame Server received a media source that was already shut down (MF_E_SHUTDOWN, "
                   "0xC00D3E85). Confirm that the installed source DLL contains the independent "
                   "IMFActivate/media-source lifetime fix, then close camera clients so Frame Server unloads "
                   "an older DLL image.";
        case kUnsupportedFormat:
            return "Camera Frame Server rejected the virtual-camera media type even though Velmo's local "
                   "handler probe completed. Inspect virtual_camera_media_type_attribute and "
                   "virtual_camera_media_type_contract in the log and confirm that the registered DLL "
                   "matches this build.";
        default:
            return "IMFVirtualCamera::Start failed (" + hresult_text(hr) +
                   "). The COM media-source DLL may be missing or Frame Server may be unavailable.";
    }
}

// Names only these two codes for the log; access denied, for one, comes out as "other" although
// start_failure_text has its own message for it.
std::string_view start_hresult_name(std::int32_t hr) {
    if (hr == kShutdown) return "MF_E_SHUTDOWN";
    if (hr == kUnsupportedFormat) return "MF_E_UNSUPPORTED_FORMAT";
    return "other";
}

std::string contract_failure_text(const std::vector<std::string>& failures) {
    std::string joined;
    // The separator is chosen before the entry is appended, so the first entry gets none: "a" and
    // "b" give "a, b". An empty list leaves nothing after "Failures: ".
    for (const auto& entry : failures) joined += (joined.empty() ? "" : ", ") + entry;
    return "VelmoVirtualCameraSource.dll does not expose the complete Camera Frame Server "
           "interface/media-type contract. Failures: " +
           joined +
           ". Inspect virtual_camera_interface_probe and virtual_camera_media_type_contract in the log, then "
           "rebuild and re-register the DLL.";
}

std::string contract_entry(std::string_view name, std::int32_t hr) {
    // The view is copied into a std::string first so that it can be joined with +.
    return std::string(name) + " (" + hresult_text(hr) + ")";
}

std::string class_factory_failure_text(std::int32_t hr) {
    return "The registered Velmo media-source class factory could not create IMFActivate (" +
           hresult_text(hr) + "). Rebuild and re-register VelmoVirtualCameraSource.dll.";
}

std::optional<CameraFit> camera_fit(std::uint32_t width, std::uint32_t height, std::uint32_t rotation) {
    if (width == 0 || height == 0) return std::nullopt;
    // Rotation counts quarter turns, and 1 and 3 swap the sides: 800x1280 has aspect 0.625 upright
    // but 1.6 when turned. Any other value is treated as keeping the sides.
    const bool quarter = rotation == 1 || rotation == 3;
    const double aspect = quarter ? static_cast<double>(height) / width : static_cast<double>(width) / height;
    std::uint32_t fitted_width = kCameraWidth;
    std::uint32_t fitted_height = kCameraHeight;
    // A picture wider than 16:9 keeps the full width and loses height; the others, an exact 16:9
    // included, keep the full height. The reduced side therefore does not exceed the frame, and
    // the unsigned subtractions below cannot wrap.
    if (aspect > 16.0 / 9.0) {
        fitted_height = static_cast<std::uint32_t>(kCameraWidth / aspect);
    } else {
        fitted_width = static_cast<std::uint32_t>(aspect * kCameraHeight);
    }
    // Clearing the lowest bit rounds down to an even size. An upright 800x1280 picture gets 0.625
    // * 1080 = 675, hence 674 wide, with left 623 and right 1297.
    fitted_width &= ~1u;
    fitted_height &= ~1u;
    CameraFit fit;
    // The source keeps the unrotated width and height; rotation only shaped the destination, so
    // whoever draws the picture still has to turn it.
    fit.source = CameraRect{0, 0, width, height};
    fit.destination.left = (kCameraWidth - fitted_width) / 2;
    fit.destination.top = (kCameraHeight - fitted_height) / 2;
    fit.destination.right = fit.destination.left + fitted_width;
    fit.destination.bottom = fit.destination.top + fitted_height;
    return fit;
}

}  // namespace velmo::vcam
