// The virtual camera's start, abort and stop sequences and its states, over a recording port:
// which steps run in which order, the texts shown on the way, and that every failure leaves
// nothing behind.
#include "vcam/virtual_camera_lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/recording_camera_port.h"

namespace velmo::vcam {
namespace {

using test::RecordingPort;

// Returns the value of the first entry with this key. An absent key gives "<missing>", so a
// comparison fails with a readable value in its message.
std::string field(const LogFields& fields, const std::string& key) {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return "<missing>";
}

// Polls up to 2000 times with 5 ms sleeps, so it gives up after roughly 10 s or a little more. It
// sees a state only if that state is still there at a poll, so a test that waits for a passing
// state must hold the lifecycle in it.
bool wait_for_state(const VirtualCameraLifecycle& lifecycle, VirtualCameraState state) {
    for (int i = 0; i < 2000; ++i) {
        if (lifecycle.status().state == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// run_start is called directly, on the test's own thread, so the expected lists hold no
// begin_worker or end_worker. Comparing the whole list proves that a refused start asked for no
// registration, grant, textures or pipe.
TEST(VirtualCameraLifecycle, EarlyRefusalsTouchNothingElse) {
    struct Case {
        const char* name;
        std::uint32_t major, build;
        bool readable, devices;
        const char* text;
        std::vector<std::string> calls;
    };
    // The second row sets a sufficient build, 22621, but marks the version unreadable, so the text
    // must report 0 and not 22621. The third has exactly the lowest accepted build, passes the
    // version check and stops one step later, at the devices.
    const Case cases[] = {
        {"Windows 10",
         10,
         19045,
         true,
         true,
         "MFCreateVirtualCamera requires Windows 11 build 22000 or newer (detected build 19045).",
         {"version"}},
        {"no version",
         10,
         22621,
         false,
         true,
         "MFCreateVirtualCamera requires Windows 11 build 22000 or newer (detected build 0).",
         {"version"}},
        {"no video interfaces", 10, 22000, true, false, kDeviceInterfacesText, {"version", "devices"}},
    };
    for (const Case& c : cases) {
        RecordingPort port;
        port.major = c.major;
        port.build = c.build;
        port.version_readable = c.readable;
        port.devices = c.devices;
        VirtualCameraLifecycle lifecycle(port);
        std::string error;
        EXPECT_FALSE(lifecycle.run_start(error)) << c.name;
        EXPECT_EQ(error, c.text) << c.name;
        EXPECT_EQ(port.recorded_calls(), c.calls) << c.name;
    }
}

TEST(VirtualCameraLifecycle, CreateAndStartFailuresAbortAndLog) {
    // The codes are unsigned so that HRESULTs with the top bit set can be written as plain hex;
    // they are cast to the port's signed results below. Zero lets that step succeed, and a null
    // name leaves the hresult_name field unchecked.
    struct Case {
        std::uint32_t create, start;
        const char* event;
        const char* name;
    };
    const Case cases[] = {
        {0x80040154, 0, "virtual_camera_create_failed", nullptr},
        {0x80070005, 0, "virtual_camera_create_failed", nullptr},
        {0x80004005, 0, "virtual_camera_create_failed", nullptr},
        {0, 0xC00D3E98, "virtual_camera_start_failed", "MF_E_UNSUPPORTED_FORMAT"},
        {0, 0xC00D3E85, "virtual_camera_start_failed", "MF_E_SHUTDOWN"},
        {0, 0x80004005, "virtual_camera_start_failed", "other"},
    };
    for (const Case& c : cases) {
        RecordingPort port;
        port.create_result = static_cast<std::int32_t>(c.create);
        port.start_result = static_cast<std::int32_t>(c.start);
        VirtualCameraLifecycle lifecycle(port);
        lifecycle.start_async();
        // The checks below run as soon as the state reads error, so the clean-up, the log entry
        // and end_worker must all have happened before that state becomes visible.
        ASSERT_TRUE(wait_for_state(lifecycle, VirtualCameraState::error)) << std::hex << c.create << c.start;
        const auto status = lifecycle.status();
        // Each row fails in one step, so the non-zero code is the one the shown text must be built
        // from.
        const std::int32_t hr = static_cast<std::int32_t>(c.create != 0 ? c.create : c.start);
        EXPECT_EQ(status.text, c.create != 0 ? create_failure_text(hr) : start_failure_text(hr));
        EXPECT_FALSE(port.textures_held || port.pipe_running || port.camera || port.grant_held)
            << "nothing left behind";
        // Exactly one entry: a failed create or start logs its own event and no general one
        // besides.
        ASSERT_EQ(port.logs.size(), 1u);
        EXPECT_EQ(port.logs[0], (std::pair<std::string, std::string>{"error", c.event}));
        if (c.name != nullptr) {
            EXPECT_EQ(field(port.log_fields[0], "hresult_name"), c.name);
        }
        EXPECT_EQ(field(port.log_fields[0], "error"), status.text);
        const auto calls = port.recorded_calls();
        // When start fails a camera has already been created, so it has to be shut down as part of
        // the abort.
        if (c.start != 0) {
            EXPECT_NE(std::find(calls.begin(), calls.end(), "shutdown_camera"), calls.end());
        }
        EXPECT_EQ(calls.back(), "end_worker");
    }
}

TEST(VirtualCameraLifecycle, PipeFailuresUseTheirTextOrTheTimeOut) {
    // A pipe that is not ready with a text of its own shows that text; an empty text stands for a
    // wait that ran out and gives kPipeTimeoutText.
    for (const std::string& pipe_error : {std::string("CreateNamedPipeW failed (Win32 5)"), std::string()}) {
        RecordingPort port;
        port.pipe_ready = false;
        port.pipe_error = pipe_error;
        VirtualCameraLifecycle lifecycle(port);
        std::string error;
        EXPECT_FALSE(lifecycle.run_start(error));
        EXPECT_EQ(error, pipe_error.empty() ? std::string(kPipeTimeoutText) : pipe_error);
        // Grant and textures are taken before the pipe, so a pipe failure has to undo both as well
        // as the pipe itself.
        EXPECT_FALSE(port.textures_held || port.pipe_running || port.grant_held);
        EXPECT_FALSE(port.camera) << "no camera is made without a pipe";
    }
}

// The textures step comes straight after the grant, so the grant is what an abort at this point
// must return. The port's error text reaches the caller unchanged.
TEST(VirtualCameraLifecycle, FailedTexturesGiveTheGrantBack) {
    RecordingPort port;
    port.textures_error = "CreateTexture2D(virtual camera NV12) failed (0x80070057)";
    VirtualCameraLifecycle lifecycle(port);
    std::string error;
    EXPECT_FALSE(lifecycle.run_start(error));
    EXPECT_EQ(error, port.textures_error);
    EXPECT_FALSE(port.textures_held || port.grant_held);
}

TEST(VirtualCameraLifecycle, SuccessShowsTheTextsInOrderAndStopKeepsItsOrder) {
    RecordingPort port;
    VirtualCameraLifecycle lifecycle(port);
    port.lifecycle = &lifecycle;
    lifecycle.start_async();
    ASSERT_TRUE(wait_for_state(lifecycle, VirtualCameraState::active));
    EXPECT_EQ(lifecycle.status().text, kWaitingForClientText);
    EXPECT_EQ(port.recorded_calls(),
              (std::vector<std::string>{"allow_waits", "begin_worker", "version", "devices", "register",
                                        "probe", "grant", "textures", "pipe", "create", "start",
                                        "reset_counters", "end_worker"}));
    // The text on screen when each step ran.
    EXPECT_EQ(port.texts_seen[4], kCheckingRegistrationText);
    EXPECT_EQ(port.texts_seen[5], kVerifyingInterfacesText);
    EXPECT_EQ(port.texts_seen[6], kRegisteringText);
    ASSERT_EQ(port.logs.size(), 1u);
    EXPECT_EQ(port.logs[0].second, "virtual_camera_started");
    EXPECT_EQ(field(port.log_fields[0], "frame_fanout"), "D3D11_shared_textures");
    EXPECT_EQ(field(port.log_fields[0], "symbolic_link"), port.symbolic_link) << "the kit finds the camera by it";

    lifecycle.start_async();  // ignored while active
    port.lifecycle = nullptr;
    port.calls.clear();
    lifecycle.stop_async();
    ASSERT_TRUE(wait_for_state(lifecycle, VirtualCameraState::not_active));
    EXPECT_EQ(lifecycle.status().text, kNotActiveText);
    EXPECT_EQ(port.recorded_calls(),
              (std::vector<std::string>{"begin_worker", "stop_camera", "shutdown_camera", "stop_pipe",
                                        "clear_attachment", "release_textures", "revoke", "end_worker"}));
    EXPECT_EQ(port.logs.back(), (std::pair<std::string, std::string>{"info", "virtual_camera_stopped"}));
    lifecycle.stop_async();  // ignored when not active
}

TEST(VirtualCameraLifecycle, StartWhileStartingIsIgnoredAndStopFromError) {
    RecordingPort port;
    // Holds the worker inside the register step, so the starting state lasts until
    // release_registration; otherwise it could pass between two polls.
    port.hold_registration = true;
    port.registration_error = "Velmo needs administrator approval once to install its camera source.";
    VirtualCameraLifecycle lifecycle(port);
    lifecycle.start_async();
    ASSERT_TRUE(wait_for_state(lifecycle, VirtualCameraState::starting));
    lifecycle.start_async();  // ignored: starting
    lifecycle.stop_async();   // ignored: starting
    // Released after both ignored calls, so they are certain to have met the starting state.
    port.release_registration();
    ASSERT_TRUE(wait_for_state(lifecycle, VirtualCameraState::error));
    const auto calls = port.recorded_calls();
    // A second start that was not ignored would register again and make this 2.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "register"), 1);
    EXPECT_EQ(lifecycle.status().text, port.registration_error);
    ASSERT_FALSE(port.logs.empty());
    EXPECT_EQ(port.logs.back(), (std::pair<std::string, std::string>{"error", "virtual_camera_start_ended"}));
    EXPECT_EQ(field(port.log_fields.back(), "error"), port.registration_error) << "the panel's text, logged";
    // Error is a state that can be stopped: it leads back to not_active, as a running camera does.
    lifecycle.stop_async();
    ASSERT_TRUE(wait_for_state(lifecycle, VirtualCameraState::not_active));
}

TEST(VirtualCameraLifecycle, ClosingTheWindowCancelsAStartWaitingForRegistration) {
    RecordingPort port;
    // Nothing in this test releases the registration, so cancelling the wait is what lets the
    // worker go on and the join finish.
    port.hold_registration = true;
    VirtualCameraLifecycle lifecycle(port);
    lifecycle.start_async();
    ASSERT_TRUE(wait_for_state(lifecycle, VirtualCameraState::starting));
    lifecycle.stop_and_wait();  // returns: the wait was cancelled before the join
    // Read once without polling: stop_and_wait must have reached the final state by the time it
    // returns.
    EXPECT_EQ(lifecycle.status().state, VirtualCameraState::not_active);
    const auto calls = port.recorded_calls();
    // Position of the first such call, or the list's length when it is absent. A missing left-hand
    // call therefore fails the comparisons below.
    const auto at = [&](const char* call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(at("allow_waits"), at("register"));
    EXPECT_LT(at("cancel_waits"), at("stop_pipe"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "probe"), 0) << "the cancelled start went no further";
}

TEST(VirtualCameraLifecycle, AClientThatAttachedDuringStartStaysConnected) {
    RecordingPort port;
    // Attached before the start begins, so the last step of the start must show the connected text
    // and not overwrite it with the waiting one.
    port.attached = true;
    VirtualCameraLifecycle lifecycle(port);
    std::string error;
    ASSERT_TRUE(lifecycle.run_start(error)) << error;
    EXPECT_EQ(lifecycle.status().text, kClientConnectedText);
}

}  // namespace
}  // namespace velmo::vcam
