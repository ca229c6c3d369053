// The camera probe's arithmetic and arguments: rates, jitter, repeats, losses, placeholders and
// ages from a scripted run of pictures.
#include "tools/camera_probe/camera_probe_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmo::tools {
namespace {

TEST(CameraProbe, SummaryOfARun) {
    CameraProbeStats stats;
    // 30 fps for one second: counters 0..30 with 5 repeated, 10 and 11 lost, two placeholders,
    // each picture 40 ms old except the late ones.
    std::int64_t t = 10'000'000;
    std::uint32_t counter = 0;
    for (int i = 0; i <= 30; ++i, t += 33'333) {
        // The counter stands still for these two while t moves on in the loop header, so the next
        // coded picture follows without a gap and no loss is counted.
        if (i == 20 || i == 21) {
            stats.add(t, std::nullopt, true);
            continue;
        }
        // The counter is 9 here and the last picture showed 8. Adding 2 makes this one show 11, so
        // 9 and 10 are missing and lost must be 2.
        if (i == 10) counter += 2;  // two pictures never arrived
        // At i == 6 the counter is already 6, so the picture shows 5 again and the counter does
        // not advance; picture 7 then shows 6.
        const std::uint32_t shown = i == 6 ? counter - 1 : counter++;
        // The capture time is set back from the arrival time, which makes the difference the
        // picture's age. Pictures 26 to 30 are 90 ms old, the other 24 coded ones 40 ms.
        stats.add(t, TimeCodeValue{static_cast<std::uint64_t>(t - (i > 25 ? 90'000 : 40'000)), shown}, false);
    }
    stats.add(t, std::nullopt, false);  // a picture whose code could not be read
    const CameraProbeSummary s = stats.summary();
    // 29 coded, 2 placeholders and 1 unreadable make 32; the repeated picture is among the coded
    // ones.
    EXPECT_EQ(s.frames, 32u);
    EXPECT_EQ(s.coded, 29u);
    EXPECT_EQ(s.repeats, 1u);
    EXPECT_EQ(s.lost, 2u);
    EXPECT_EQ(s.placeholders, 2u);
    EXPECT_EQ(s.unreadable, 1u);
    // 32 pictures span 31 intervals of 33.333 ms, so the rate divides by intervals, not pictures.
    EXPECT_NEAR(s.fps, 31.0 / (31 * 0.033333), 0.01);
    EXPECT_LT(s.interval_jitter_ms, 6.1) << "one interval of 0 among 33.3 ms ones";
    ASSERT_TRUE(s.age_p50_ms && s.age_p95_ms);
    EXPECT_DOUBLE_EQ(*s.age_p50_ms, 40.0);
    // The five late ones are the top of 29 sorted ages, ranks 25 to 29, and the 95th percentile
    // falls among them.
    EXPECT_DOUBLE_EQ(*s.age_p95_ms, 90.0);
    const std::string json = camera_probe_json(s);
    EXPECT_NE(json.find("\"repeats\":1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"age_p50_ms\":40.000"), std::string::npos) << json;

    // With no pictures there is no age to report: the percentiles are empty and turn into null in
    // the JSON, not into 0.
    const CameraProbeSummary none = CameraProbeStats{}.summary();
    EXPECT_EQ(none.frames, 0u);
    EXPECT_FALSE(none.age_p50_ms);
    EXPECT_NE(camera_probe_json(none).find("\"age_p95_ms\":null}"), std::string::npos);
}

// Windows appends " Windows Virtual Camera" to the name the camera was given; the link, when the
// kit has it from the receiver's log, is the sure match.
TEST(CameraProbe, WhichCameraIsOurs) {
    CameraProbeOptions by_name;
    const struct {
        const char* friendly;
        bool ours;
    } names[] = {{"Velmo", true},          {"Velmo Windows Virtual Camera", true}, {"velmo (2)", true},
                 {"Velmo [1]", true},      {"VelmoCam", false},                    {"Velm", false},
                 {"My Velmo", false},      {"", false}};
    for (const auto& n : names) EXPECT_EQ(camera_matches(by_name, n.friendly, "x"), n.ours) << n.friendly;
    CameraProbeOptions by_link;
    by_link.symbolic_link = "\\\\?\\SWD#VCAMDEVAPI#ours";
    EXPECT_TRUE(camera_matches(by_link, "Anything", "\\\\?\\swd#vcamdevapi#OURS"));
    EXPECT_FALSE(camera_matches(by_link, "Velmo", "\\\\?\\SWD#VCAMDEVAPI#another")) << "the link decides";
}

TEST(CameraProbe, ArgumentsAndBlackPictures) {
    CameraProbeOptions options;
    bool help = false;
    std::string error;
    EXPECT_TRUE(parse_camera_probe_options({"--name", "Other Cam", "--seconds", "5", "--source", "1080x1920",
                                            "--rotation", "3", "--mirror", "1", "--link", "\\\\?\\SWD#x"},
                                           options, help, error));
    EXPECT_EQ(options.camera_name, "Other Cam");
    EXPECT_EQ(options.symbolic_link, "\\\\?\\SWD#x");
    EXPECT_EQ(options.seconds, 5u);
    EXPECT_EQ(options.source_width, 1080u);
    EXPECT_EQ(options.rotation, 3u);
    EXPECT_TRUE(options.mirrored);
    EXPECT_TRUE(parse_camera_probe_options({"-h"}, options, help, error) && help);
    const struct {
        std::vector<std::string> args;
        const char* error;
    } bad[] = {{{"--seconds", "0"}, "Invalid --seconds (1 to 3600)."},
               {{"--seconds"}, "Missing value after --seconds"},
               {{"--bogus", "1"}, "Unknown option: --bogus"},
               {{"--name", ""}, "Empty --name."},
               {{"--link", ""}, "Empty --link."},
               {{"--rotation", "4"}, "Invalid --rotation (0 to 3)."},
               {{"--source", "1920"}, "Invalid --source (WxH)."}};
    for (const auto& b : bad) {
        EXPECT_FALSE(parse_camera_probe_options(b.args, options, help, error));
        EXPECT_EQ(error, b.error);
    }
    std::vector<std::uint8_t> plane(64 * 36, 16);
    EXPECT_TRUE(uniform_black(plane.data(), 64, 64, 36));
    plane[20 * 64 + 32] = 200;
    plane[18 * 64 + 32] = 200;
    EXPECT_FALSE(uniform_black(plane.data(), 64, 64, 36));
}

// The publisher's work on a picture, done plainly: turned clockwise, mirrored, scaled into the
// fitted rectangle of a black 1920x1080 frame.
std::vector<std::uint8_t> camera_frame(const std::vector<std::uint8_t>& picture, std::uint32_t w,
                                       std::uint32_t h, std::uint32_t rotation, bool mirrored) {
    std::vector<std::uint8_t> turned = picture;
    // tw and th follow the turned picture, while w and h keep the original size that camera_fit
    // takes together with the rotation.
    std::uint32_t tw = w, th = h;
    for (std::uint32_t q = 0; q < rotation; ++q) {
        std::vector<std::uint8_t> next(turned.size());
        // One clockwise quarter turn: the pixel at column x, row y moves to row x, column th - 1 -
        // y of a picture th wide. The top left corner of a 1920x1080 picture so lands at column
        // 1079, row 0, the top right.
        for (std::uint32_t y = 0; y < th; ++y)
            for (std::uint32_t x = 0; x < tw; ++x)
                next[static_cast<std::size_t>(x) * th + (th - 1 - y)] = turned[y * tw + x];
        turned.swap(next);
        std::swap(tw, th);
    }
    // Mirroring comes after the turn. Done first, a quarter turn would make it an upside-down flip
    // instead of a left-right one.
    if (mirrored)
        for (std::uint32_t y = 0; y < th; ++y)
            std::reverse(turned.begin() + y * tw, turned.begin() + (y + 1) * tw);
    const auto fit = vcam::camera_fit(w, h, rotation);
    // Luma only, filled with video-range black, so whatever the fitted rectangle leaves free forms
    // the black bars.
    std::vector<std::uint8_t> frame(1920 * 1080, 16);
    const auto& d = fit->destination;
    for (std::uint32_t v = d.top; v < d.bottom; ++v)
        for (std::uint32_t u = d.left; u < d.right; ++u)
            frame[v * 1920 + u] =
                turned[static_cast<std::size_t>((v - d.top) * th / (d.bottom - d.top)) * tw +
                       (u - d.left) * tw / (d.right - d.left)];
    return frame;
}

// A picture the phone turned during the run (the probe still expects the first way) is read
// all the same; a frame with no code anywhere stays unreadable.
TEST(CameraProbe, APictureTurnedDuringTheRunIsStillRead) {
    const TimeCodeValue value{123456789, 9};
    std::vector<std::uint8_t> picture(1920u * 1080u, 100);
    encode_time_code(value, picture.data(), 1920, 1920, 1080);
    CameraProbeOptions options;  // 1920x1080, no turn, not mirrored
    // The options stay the same while the frame goes through all eight placements, so the reader
    // must try more than the expected one.
    for (std::uint32_t rotation = 0; rotation < 4; ++rotation) {
        for (const bool mirrored : {false, true}) {
            const auto frame = camera_frame(picture, 1920, 1080, rotation, mirrored);
            EXPECT_EQ(read_camera_frame_code(frame.data(), 1920, 1920, 1080, options), value)
                << rotation << (mirrored ? " mirrored" : "");
        }
    }
    // Trying several placements must not make up a code from flat grey.
    const std::vector<std::uint8_t> blank(1920u * 1080u, 100);
    EXPECT_EQ(read_camera_frame_code(blank.data(), 1920, 1920, 1080, options), std::nullopt);
}

// At 60 fps the camera's 30 shows every other counter: that is no loss.
TEST(CameraProbe, LostCountersAgainstTheCamerasRate) {
    EXPECT_EQ(counter_step_for(30), 1u);
    EXPECT_EQ(counter_step_for(60), 2u);
    // A phone slower than the camera still counts in steps of 1, never less.
    EXPECT_EQ(counter_step_for(24), 1u);
    CameraProbeStats at60(counter_step_for(60));
    // The steps are 2, 2, 3 and 2. Only 6 to 9 goes past the allowed 2, and by one.
    for (const std::uint32_t counter : {2u, 4u, 6u, 9u, 11u})
        at60.add(counter * 1000, TimeCodeValue{0, counter}, false);
    EXPECT_EQ(at60.summary().lost, 1u) << "only the one beyond the step";
    // Without a given step every counter is expected, so 3 and 5 are lost.
    CameraProbeStats at30;
    for (const std::uint32_t counter : {2u, 4u, 6u})
        at30.add(counter * 1000, TimeCodeValue{0, counter}, false);
    EXPECT_EQ(at30.summary().lost, 2u);
    CameraProbeOptions options;
    bool help = false;
    std::string error;
    ASSERT_TRUE(parse_camera_probe_options({"--phone-fps", "60"}, options, help, error)) << error;
    EXPECT_EQ(options.phone_fps, 60u);
    EXPECT_FALSE(parse_camera_probe_options({"--phone-fps", "0"}, options, help, error));
    EXPECT_EQ(error, "Invalid --phone-fps (1 to 240).");
}

// Each of three sizes goes through four turns with and without mirroring, 24 cases. camera_frame
// does the publisher's part, and picture_from_camera_frame must undo it well enough for the code
// to decode.
TEST(CameraProbe, TheCodeIsReadWhereverAndHoweverThePictureLands) {
    const TimeCodeValue value{987654321, 77};
    const struct { std::uint32_t w, h; } sources[] = {{1920, 1080}, {1080, 1920}, {1280, 720}};
    for (const auto& source : sources) {
        std::vector<std::uint8_t> picture(static_cast<std::size_t>(source.w) * source.h, 100);
        encode_time_code(value, picture.data(), source.w, source.w, source.h);
        for (std::uint32_t rotation = 0; rotation < 4; ++rotation) {
            for (const bool mirrored : {false, true}) {
                SCOPED_TRACE(std::to_string(source.w) + "x" + std::to_string(source.h) + " q" +
                             std::to_string(rotation) + (mirrored ? " mirrored" : ""));
                const auto frame = camera_frame(picture, source.w, source.h, rotation, mirrored);
                CameraProbeOptions options;
                options.source_width = source.w;
                options.source_height = source.h;
                options.rotation = rotation;
                options.mirrored = mirrored;
                std::uint32_t w = 0, h = 0;
                // w and h are filled in by the call; the result is tightly packed, which is why w
                // serves below as both pitch and width.
                const auto back = picture_from_camera_frame(frame.data(), 1920, 1920, 1080, options, w, h);
                ASSERT_FALSE(back.empty());
                EXPECT_EQ(decode_time_code(back.data(), w, w, h), value);
                // Upright and unmirrored is left out because there the frame itself may be
                // readable directly.
                if (rotation != 0 || mirrored) {
                    EXPECT_EQ(decode_time_code(frame.data(), 1920, 1920, 1080), std::nullopt)
                        << "read as it lies, the code is not believed";
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmo::tools
