// The camera probe's arithmetic and arguments: rates, jitter, repeats, losses, placeholders and
// ages from a scripted run of pictures.
#include "tools/camera_probe/camera_probe_stats.h"

#include <gtest/gtest.h>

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
        if (i == 20 || i == 21) {
            stats.add(t, std::nullopt, true);
            continue;
        }
        if (i == 10) counter += 2;  // two pictures never arrived
        const std::uint32_t shown = i == 6 ? counter - 1 : counter++;
        stats.add(t, TimeCodeValue{static_cast<std::uint64_t>(t - (i > 25 ? 90'000 : 40'000)), shown}, false);
    }
    stats.add(t, std::nullopt, false);  // a picture whose code could not be read
    const CameraProbeSummary s = stats.summary();
    EXPECT_EQ(s.frames, 32u);
    EXPECT_EQ(s.coded, 29u);
    EXPECT_EQ(s.repeats, 1u);
    EXPECT_EQ(s.lost, 2u);
    EXPECT_EQ(s.placeholders, 2u);
    EXPECT_EQ(s.unreadable, 1u);
    EXPECT_NEAR(s.fps, 31.0 / (31 * 0.033333), 0.01);
    EXPECT_LT(s.interval_jitter_ms, 6.1) << "one interval of 0 among 33.3 ms ones";
    ASSERT_TRUE(s.age_p50_ms && s.age_p95_ms);
    EXPECT_DOUBLE_EQ(*s.age_p50_ms, 40.0);
    EXPECT_DOUBLE_EQ(*s.age_p95_ms, 90.0);
    const std::string json = camera_probe_json(s);
    EXPECT_NE(json.find("\"repeats\":1,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"age_p50_ms\":40.000"), std::string::npos) << json;

    const CameraProbeSummary none = CameraProbeStats{}.summary();
    EXPECT_EQ(none.frames, 0u);
    EXPECT_FALSE(none.age_p50_ms);
    EXPECT_NE(camera_probe_json(none).find("\"age_p95_ms\":null}"), std::string::npos);
}

TEST(CameraProbe, ArgumentsAndBlackPictures) {
    CameraProbeOptions options;
    bool help = false;
    std::string error;
    EXPECT_TRUE(parse_camera_probe_options({"--name", "Other Cam", "--seconds", "5"}, options, help, error));
    EXPECT_EQ(options.camera_name, "Other Cam");
    EXPECT_EQ(options.seconds, 5u);
    EXPECT_TRUE(parse_camera_probe_options({"-h"}, options, help, error) && help);
    const struct {
        std::vector<std::string> args;
        const char* error;
    } bad[] = {{{"--seconds", "0"}, "Invalid --seconds (1 to 3600)."},
               {{"--seconds"}, "Missing value after --seconds"},
               {{"--bogus", "1"}, "Unknown option: --bogus"},
               {{"--name", ""}, "Empty --name."}};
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

}  // namespace
}  // namespace velmo::tools
