// The preview's arithmetic: the crop, pan and fit numbers users see, the filter levels, the
// clamping of the adjustments and what makes a transform worth a log record.
#include "render/preview_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmo::render {
namespace {

// Flip, rotation and the adjustments stay at their defaults, so a failing case points at the zoom
// and pan arithmetic.
PreviewSettings zoomed(float zoom, float pan_x, float pan_y) {
    PreviewSettings s;
    s.digital_zoom = zoom;
    s.pan_x = pan_x;
    s.pan_y = pan_y;
    return s;
}

// The crop is the picture divided by the zoom, and pan moves it across the spare room. Zoom 3 with
// pan 0.5 crops 640 of 1920 and leaves 1280 spare, so left is 640 * 1.5 = 960. Pan is given in
// display orientation, so a rotation swaps or negates its axes before the crop is placed.
TEST(PreviewGeometry, SourceAndDestinationRectangles) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        PreviewSettings settings;
        EffectiveTransform transform;
        SourceRect source;
    };
    const Case cases[] = {
        {"zoom 2 centre", 1920, 1080, zoomed(2, 0, 0), {}, {480, 270, 1440, 810}},
        {"zoom 2 bottom right", 1920, 1080, zoomed(2, 1, 1), {}, {960, 540, 1920, 1080}},
        {"zoom 2 top left", 1920, 1080, zoomed(2, -1, -1), {}, {0, 0, 960, 540}},
        {"zoom 3 pan 0.5", 1920, 1080, zoomed(3, 0.5f, 0), {}, {960, 360, 1600, 720}},
        {"zoom 1 whole picture", 1920, 1080, zoomed(1, 0, 0), {}, {0, 0, 1920, 1080}},
        // The mirror negates x in display orientation before the rotation maps it back.
        {"mirror", 1920, 1080, zoomed(2, 1, 0), {0, true}, {0, 270, 960, 810}},
        {"r1 (py, -px)", 1920, 1080, zoomed(2, 1, 0), {1, false}, {480, 0, 1440, 540}},
        {"r2 (-px, -py)", 1920, 1080, zoomed(2, 1, 1), {2, false}, {0, 0, 960, 540}},
        {"r3 (-py, px)", 1920, 1080, zoomed(2, 1, 0), {3, false}, {480, 540, 1440, 1080}},
        {"r1 with mirror", 1920, 1080, zoomed(2, 1, 0), {1, true}, {480, 540, 1440, 1080}},
        {"odd crop rounds down to even", 1001, 999, zoomed(3, 0, 0), {}, {334, 334, 666, 666}},
        {"tiny picture keeps 2 pixels", 3, 3, zoomed(4, 0, 0), {}, {0, 0, 2, 2}},
        {"zero width", 0, 1080, zoomed(2, 0, 0), {}, {}},
        {"zero height", 1920, 0, zoomed(2, 0, 0), {}, {}},
    };
    // The 1001 by 999 case divides to about 333.67 by 333 and is expected as 332 by 332 at even
    // offsets. The 3 by 3 case divides to less than one pixel and is held at 2. A zero side gives
    // the empty rectangle.
    for (const Case& c : cases) {
        EXPECT_EQ(source_rect(c.width, c.height, c.settings, c.transform), c.source) << c.name;
    }

    struct Fit {
        std::uint32_t width, height, rotation, back_width, back_height;
        SourceRect expected;
    };
    // A quarter turn swaps the sides before the fit: 1920x1080 at rotation 1 counts as 1080x1920
    // and scales to 562.5 wide. The expected width of 563 leaves 437 spare, split as 218 left and
    // 219 right. A zero side on either the picture or the back buffer gives the empty rectangle.
    const Fit fits[] = {
        {1920, 1080, 1, 1000, 1000, {218, 0, 781, 1000}},
        {1920, 1080, 0, 1000, 1000, {0, 218, 1000, 781}},
        {1920, 1080, 2, 1920, 1080, {0, 0, 1920, 1080}},
        {1920, 1080, 3, 1920, 1080, {656, 0, 1264, 1080}},
        {1920, 1080, 0, 0, 1000, {}},
        {1920, 1080, 0, 1000, 0, {}},
        {0, 0, 0, 1000, 1000, {}},
    };
    for (const Fit& f : fits) {
        EXPECT_EQ(destination_rect(f.width, f.height, f.rotation, f.back_width, f.back_height), f.expected)
            << f.width << "x" << f.height << " r" << f.rotation << " in " << f.back_width << "x"
            << f.back_height;
    }
}

TEST(PreviewGeometry, EffectiveRotationAndMirror) {
    PreviewSettings s;
    EXPECT_EQ(effective_transform(s, 3, false).rotation, 3u);  // automatic follows the frame
    // A manual rotation is stored one above its quarter turns because 0 means automatic: 1 is
    // upright and overrides the frame's 3, and 4 is three turns.
    s.rotation = 1;
    EXPECT_EQ(effective_transform(s, 3, false).rotation, 0u);
    s.rotation = 4;
    EXPECT_EQ(effective_transform(s, 0, false).rotation, 3u);
    s.flip_horizontal = true;
    EXPECT_TRUE(effective_transform(s, 0, false).mirror);
    EXPECT_FALSE(effective_transform(s, 0, true).mirror);  // stream mirror and user flip cancel out
    // Cancelled out, pan x is not negated.
    PreviewSettings pan = zoomed(2, 1, 0);
    pan.flip_horizontal = true;
    // Pan 1 keeps the right half, 960 to 1920; with one mirror in effect the same settings would
    // select 0 to 960.
    EXPECT_EQ(source_rect(1920, 1080, pan, effective_transform(pan, 0, true)),
              (SourceRect{960, 270, 1920, 810}));
}

TEST(PreviewGeometry, ClampSettings) {
    struct Case {
        const char* name;
        PreviewSettings in, out;
    };
    PreviewSettings wild;
    wild.rotation = 9;
    wild.digital_zoom = 7;
    wild.pan_x = -3;
    wild.pan_y = 2;
    wild.brightness = 5;
    wild.contrast = -5;
    wild.saturation = 1.5f;
    wild.sharpness = -1;
    // Rotation and sharpness keep their defaults here: rotation 9 falls back to automatic, not to
    // the nearest valid value 4, and sharpness has no negative half.
    PreviewSettings wild_out;
    wild_out.digital_zoom = 4;
    wild_out.pan_x = -1;
    wild_out.pan_y = 1;
    wild_out.brightness = 1;
    wild_out.contrast = -1;
    wild_out.saturation = 1;
    PreviewSettings nan;
    // Comparisons with NaN are false, so a plain clamp would let it through. A NaN is also unequal
    // to itself, so one that survived would fail the comparison below.
    nan.digital_zoom = std::nanf("");
    nan.brightness = std::nanf("");
    nan.sharpness = std::nanf("");
    PreviewSettings rotation4;
    rotation4.rotation = 4;
    const Case cases[] = {
        {"out of range", wild, wild_out},
        {"zoom 1.0005 drops the pan", zoomed(1.0005f, 0.8f, 0.8f), zoomed(1.0005f, 0, 0)},
        {"zoom 1.01 keeps it", zoomed(1.01f, 0.8f, -0.8f), zoomed(1.01f, 0.8f, -0.8f)},
        {"NaN becomes the default", nan, PreviewSettings{}},
        {"rotation 4 is kept", rotation4, rotation4},
    };
    for (const Case& c : cases) EXPECT_EQ(clamp_settings(c.in), c.out) << c.name;
}

TEST(PreviewGeometry, FilterLevels) {
    const FilterRange symmetric{true, -100, 100, 0, 1.0f};
    // The default is off centre, so each sign scales over its own side: +0.5 gives 7500 + 0.5 *
    // 2500 = 8750, and -0.5 gives 7500 - 0.5 * 7500 = 3750.
    const FilterRange asymmetric{true, 0, 10000, 7500, 0.01f};
    // The span between these limits overflows 32 signed bits, and the maximum rounds up to
    // 2147483648 as a float, so both ends need wider arithmetic to come out exact.
    const FilterRange extreme{true, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(), 0, 1.0f};
    struct Case {
        const char* name;
        FilterRange range;
        float value;
        bool edge;
        FilterLevel expected;
    };
    const Case cases[] = {
        {"0.5", symmetric, 0.5f, false, {true, 50}},
        {"-0.5", symmetric, -0.5f, false, {true, -50}},
        {"0.0004 disabled, level still passed", symmetric, 0.0004f, false, {false, 0}},
        {"0.001 disabled", symmetric, 0.001f, false, {false, 0}},
        {"unclamped value enables", symmetric, 3.0f, false, {true, 100}},
        {"asymmetric +1", asymmetric, 1.0f, false, {true, 10000}},
        {"asymmetric -1", asymmetric, -1.0f, false, {true, 0}},
        {"asymmetric +0.5", asymmetric, 0.5f, false, {true, 8750}},
        {"asymmetric -0.5", asymmetric, -0.5f, false, {true, 3750}},
        {"extreme +1", extreme, 1.0f, false, {true, std::numeric_limits<std::int32_t>::max()}},
        {"extreme -1", extreme, -1.0f, false, {true, std::numeric_limits<std::int32_t>::min()}},
        {"edge enhancement never below default", symmetric, -0.5f, true, {true, 0}},
    };
    for (const Case& c : cases) {
        const FilterLevel level = filter_level(c.range, c.value, c.edge);
        EXPECT_EQ(level.enabled, c.expected.enabled) << c.name;
        EXPECT_EQ(level.level, c.expected.level) << c.name;
    }
}

TEST(PreviewGeometry, SharpenPathAndConstants) {
    // The threshold is exclusive. The first argument stands for edge enhancement in the processor,
    // which rules out the shader even at full strength.
    EXPECT_FALSE(use_sharpen_path(false, 0.001f));
    EXPECT_TRUE(use_sharpen_path(false, 0.0011f));
    EXPECT_FALSE(use_sharpen_path(true, 1.0f));
    // A zero width counts as 1, which avoids a division by zero; the amount 2 is held at 1.
    const SharpenConstants c = sharpen_constants(0, 8, 2.0f);
    EXPECT_FLOAT_EQ(c.texel_width, 1.0f);
    EXPECT_FLOAT_EQ(c.texel_height, 0.125f);
    EXPECT_FLOAT_EQ(c.amount, 1.0f);
    EXPECT_FLOAT_EQ(c.unused, 0.0f);
}

TEST(PreviewGeometry, CompilerMessage) {
    // The explicit length of 22 covers 19 characters, CR, LF and the NUL. Without it the view
    // would end before the NUL, and its removal would go untested.
    EXPECT_EQ(compiler_message_text(std::string_view("a.hlsl(3): error X1\r\n\0", 22)),
              "a.hlsl(3): error X1");
    EXPECT_EQ(compiler_message_text("line one\nline two\n"), "line one\nline two");
    EXPECT_EQ(compiler_message_text(""), "");
}

TEST(PreviewGeometry, TransformChangeDetection) {
    LoggedTransform last;
    const SourceRect crop{0, 0, 960, 540};
    // Nothing is logged yet, so the first call reports a change. It also stores what it saw, which
    // keeps the repeat quiet. The next three calls each change one part: mirror, rotation, crop.
    EXPECT_TRUE(note_transform(last, {1, false}, crop));
    EXPECT_FALSE(note_transform(last, {1, false}, crop));
    EXPECT_TRUE(note_transform(last, {1, true}, crop));
    EXPECT_TRUE(note_transform(last, {2, true}, crop));
    EXPECT_TRUE(note_transform(last, {2, true}, SourceRect{2, 0, 962, 540}));
    last.logged = false;  // a new processor or new settings force the next record
    EXPECT_TRUE(note_transform(last, {2, true}, SourceRect{2, 0, 962, 540}));
}

TEST(PreviewGeometry, AdjustmentsRecord) {
    PreviewSettings s = zoomed(2, 0.25f, -0.5f);
    s.rotation = 2;
    s.flip_horizontal = true;
    const TextFields fields = adjustments_changed_fields(s);
    // Rotation is recorded as a mode only, so 2 becomes manual, and floats are written with six
    // decimals.
    const TextFields expected = {
        {"flip_horizontal", "true"}, {"rotation_mode", "manual"}, {"digital_zoom", "2.000000"},
        {"pan_x", "0.250000"},       {"pan_y", "-0.500000"},      {"brightness", "0.000000"},
        {"contrast", "0.000000"},    {"saturation", "0.000000"},  {"sharpness", "0.000000"},
        {"path", "GPU_only"},        {"cpu_copy", "false"}};
    EXPECT_EQ(fields, expected);
}

}  // namespace
}  // namespace velmo::render
