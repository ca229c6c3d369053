// The controller's decisions: state names, the Windows build it needs, the failure texts by
// HRESULT, and the fit of every picture into the camera frame.
#include "vcam/virtual_camera_rules.h"

#include <gtest/gtest.h>

namespace velmo::vcam {
namespace {

TEST(VirtualCameraRules, StateNamesAndBuild) {
    // Index 5 is the first value past the named states, and 99 below is far past them; both must
    // give "unknown".
    const char* names[] = {"not active", "starting", "active", "stopping", "error", "unknown"};
    for (std::uint32_t s = 0; s < 6; ++s) EXPECT_EQ(virtual_camera_state_name(s), names[s]);
    EXPECT_EQ(virtual_camera_state_name(99), "unknown");
    EXPECT_FALSE(windows_supports_virtual_camera(10, 19045));
    // The build alone is not enough: 22000 is refused when the major version is below 10.
    EXPECT_FALSE(windows_supports_virtual_camera(6, 22000));
    EXPECT_FALSE(windows_supports_virtual_camera(0, 0)) << "an unreadable version counts as 0";
    EXPECT_TRUE(windows_supports_virtual_camera(10, 22000));
    EXPECT_EQ(windows_build_text(19045),
              "MFCreateVirtualCamera requires Windows 11 build 22000 or newer (detected build 19045).");
}

TEST(VirtualCameraRules, FailureTextsByHresult) {
    // The two texts are compared by their beginnings, so the advice that follows may be reworded
    // without touching the table; the name is compared whole.
    struct Case {
        std::uint32_t hr;
        const char* create_start;  // the start of the create text
        const char* start_start;   // the start of the start text
        const char* name;
    };
    // One HRESULT can mean different things in the two steps: 0x80004002 has a start text of its
    // own but the general create text. 0x8007007E gets the general text in both. Of these codes,
    // just the two Media Foundation ones have a name for the log.
    const Case cases[] = {
        {0x80040154, "MFCreateVirtualCamera could not resolve Velmo's source CLSID",
         "Camera Frame Server returned REGDB_E_CLASSNOTREG", "other"},
        {0x80070005, "Windows denied virtual-camera creation.", "Windows denied virtual-camera registration.",
         "other"},
        {0x80004002, "MFCreateVirtualCamera failed (0x80004002).",
         "Camera Frame Server rejected a COM interface", "other"},
        {0xC00D3E85, "MFCreateVirtualCamera failed (0xC00D3E85).",
         "Camera Frame Server received a media source that was already shut down (MF_E_SHUTDOWN, "
         "0xC00D3E85).",
         "MF_E_SHUTDOWN"},
        {0xC00D3E98, "MFCreateVirtualCamera failed (0xC00D3E98).",
         "Camera Frame Server rejected the virtual-camera media type", "MF_E_UNSUPPORTED_FORMAT"},
        {0x8007007E,
         "MFCreateVirtualCamera failed (0x8007007E). Check Windows 11, Frame Server, and COM source "
         "registration.",
         "IMFVirtualCamera::Start failed (0x8007007E). The COM media-source DLL may be missing or Frame "
         "Server may "
         "be unavailable.",
         "other"},
    };
    for (const Case& c : cases) {
        const auto hr = static_cast<std::int32_t>(c.hr);
        // rfind with position 0 can match at the very start alone, so a result of 0 means the text
        // begins with the expected words.
        EXPECT_EQ(create_failure_text(hr).rfind(c.create_start, 0), 0u) << std::hex << c.hr;
        EXPECT_EQ(start_failure_text(hr).rfind(c.start_start, 0), 0u) << std::hex << c.hr;
        EXPECT_EQ(start_hresult_name(hr), c.name) << std::hex << c.hr;
    }
}

TEST(VirtualCameraRules, FitIntoTheCameraFrame) {
    // The destination is left, top, right, bottom, with right and bottom just outside the picture.
    // The 2560x1080 row scales to 1920 wide and 1080 * 1920 / 2560 = 810 high; the 270 lines left
    // over are split into 135 above and below, which gives 135 to 945.
    struct Case {
        std::uint32_t width, height, rotation;
        CameraRect destination;
    };
    const Case cases[] = {
        {1920, 1080, 0, {0, 0, 1920, 1080}},
        {1080, 1920, 0, {657, 0, 1263, 1080}},  // 607 made even: 606, pillar-boxed
        {2560, 1080, 0, {0, 135, 1920, 945}},   // letter-boxed
        {1440, 1080, 0, {240, 0, 1680, 1080}},
        {1920, 1080, 1, {657, 0, 1263, 1080}},  // a quarter turn is portrait
        {1280, 720, 0, {0, 0, 1920, 1080}},
        {720, 1280, 3, {0, 0, 1920, 1080}},
        {1366, 768, 0, {0, 1, 1920, 1079}},   // 1079.46 truncated and made even: 1078
        {1920, 1080, 7, {0, 0, 1920, 1080}},  // any other rotation counts as none
    };
    for (const Case& c : cases) {
        // camera_fit returns an optional, so it is asserted before its fields are read.
        const auto fit = camera_fit(c.width, c.height, c.rotation);
        ASSERT_TRUE(fit) << c.width << "x" << c.height;
        EXPECT_EQ(fit->destination, c.destination) << c.width << "x" << c.height << " r" << c.rotation;
        // The source is the whole picture in its own, unturned size; rotation affects the
        // destination alone.
        EXPECT_EQ(fit->source, (CameraRect{0, 0, c.width, c.height}));
    }
    // A zero width or height has no fit, turned or not.
    EXPECT_FALSE(camera_fit(0, 1080, 0));
    EXPECT_FALSE(camera_fit(1920, 0, 1));
}

// PROCESS_DUP_HANDLE goes to NT SERVICE\FrameServer alone when Frame Server's token carries
// its service SID; otherwise to LocalService, and the log says why.
TEST(HandleGrantee, FrameServerAloneWhenItsTokenNamesIt) {
    const struct {
        std::optional<std::uint32_t> type;
        bool frame_server_only;
        const char* reason;
    } cases[] = {
        {1u, true, "Frame Server's token carries its service SID (type 1)"},
        {3u, true, "Frame Server's token carries its service SID (type 3)"},
        {0u, false, "Frame Server's service SID type is 0 (none): its token carries only LocalService"},
        {std::nullopt, false, "Frame Server's service SID type could not be read: OpenService(FrameServer): x"},
    };
    for (const auto& c : cases) {
        const HandleGrantee g = frame_server_grantee(c.type, "OpenService(FrameServer): x");
        EXPECT_EQ(g.frame_server_only, c.frame_server_only) << c.reason;
        EXPECT_EQ(g.reason, c.reason);
    }
}

}  // namespace
}  // namespace velmo::vcam
