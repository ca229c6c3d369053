// What velmo_camera_probe makes of the pictures a camera client receives: frames per second,
// interval jitter, repeated pictures (the same counter again), placeholders (no code, black),
// lost counters, and each picture's age when the reader got it (reader time minus the capture
// time in its time code; both on one PC's steady clock). Portable; the tool feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/time_code/time_code.h"
#include "vcam/virtual_camera_rules.h"

namespace velmo::tools {

struct CameraProbeOptions {
    std::string camera_name = "Velmo";
    // The device's symbolic link, from the receiver's "virtual_camera_started": when given, the
    // one sure match (Windows appends to the name a camera was given).
    std::string symbolic_link;
    std::uint32_t seconds = 20;
    // How the phone's pictures reach the camera frame: their size, the announced quarter turns
    // and mirroring, so that the code is read where the picture lands, the right way round.
    std::uint32_t source_width = 1920, source_height = 1080;
    std::uint32_t rotation = 0;
    bool mirrored = false;
    // The phone's rate: the camera runs at 30 fps whatever it sends, so at 60 every other
    // counter is skipped by design, not lost.
    std::uint32_t phone_fps = 30;
};
// The tool's arguments (after the program name); false with the error text, or help set.
bool parse_camera_probe_options(const std::vector<std::string>& args, CameraProbeOptions& options, bool& help,
                                std::string& error);

// Whether a listed camera is the one asked for: by its symbolic link when one is given (letter
// case aside), else by its friendly name, which is the name or begins with it followed by a
// space or a bracket ("Velmo Windows Virtual Camera", "Velmo (2)"). Letter case aside too.
bool camera_matches(const CameraProbeOptions& options, std::string_view friendly_name,
                    std::string_view symbolic_link);

// The phone's picture taken back out of a camera frame: the area the publisher fitted it into,
// mirrored and turned back. Empty when the frame cannot hold it.
std::vector<std::uint8_t> picture_from_camera_frame(const std::uint8_t* luma, std::size_t stride,
                                                    std::uint32_t frame_width, std::uint32_t frame_height,
                                                    const CameraProbeOptions& options, std::uint32_t& width,
                                                    std::uint32_t& height);

// The time code of a camera frame: read where the options say the picture lands, else with the
// other turns and mirrorings (the phone may turn its picture during a run). Nothing when none
// gives a code.
std::optional<TimeCodeValue> read_camera_frame_code(const std::uint8_t* luma, std::size_t stride,
                                                    std::uint32_t frame_width, std::uint32_t frame_height,
                                                    const CameraProbeOptions& options);

// A picture as uniform black as the media source's placeholder (all luma at or below 24).
bool uniform_black(const std::uint8_t* luma, std::size_t stride, std::uint32_t width, std::uint32_t height);

struct CameraProbeSummary {
    std::uint64_t frames = 0, coded = 0, repeats = 0, placeholders = 0, lost = 0, unreadable = 0;
    double seconds = 0, fps = 0, interval_jitter_ms = 0;
    std::optional<double> age_p50_ms, age_p95_ms;
};

// The camera's 30 fps against the phone's rate: how far the counter moves per camera frame.
constexpr std::uint32_t counter_step_for(std::uint32_t phone_fps) {
    return phone_fps < 45 ? 1 : (phone_fps + 15) / 30;
}

class CameraProbeStats {
public:
    // counter_step: how far the phone's counter moves from one camera frame to the next when
    // nothing is lost (the phone's rate over the camera's, at least 1).
    explicit CameraProbeStats(std::uint32_t counter_step = 1) : counter_step_(counter_step < 1 ? 1 : counter_step) {}
    // received_us: when the reader got the picture (steady clock, microseconds).
    void add(std::int64_t received_us, const std::optional<TimeCodeValue>& code, bool black);
    CameraProbeSummary summary() const;

private:
    std::vector<std::int64_t> received_;
    std::vector<double> ages_ms_;
    std::uint32_t counter_step_;
    std::optional<std::uint32_t> last_counter_;
    std::uint64_t coded_ = 0, repeats_ = 0, placeholders_ = 0, lost_ = 0, unreadable_ = 0;
};

// One JSON object, for the final line and for scripts.
std::string camera_probe_json(const CameraProbeSummary& summary);

}  // namespace velmo::tools
