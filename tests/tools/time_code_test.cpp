// The time code through what the publishing path does to a picture: scaling (bilinear, 0.5x to
// 2x), the limited/full range conversion, noise; and a damaged code is never read as a value.
#include "tools/time_code/time_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace velmo::tools {
namespace {

// A grey picture with its rows packed without padding, so the width is also the stride. That is
// why decode() and the encode calls pass the width twice.
struct Plane {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
    // The coordinates are not checked. The index is widened before the multiplication, so it is
    // not computed in 32 bits.
    std::uint8_t& at(std::uint32_t x, std::uint32_t y) {
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
    std::optional<TimeCodeValue> decode() const {
        return decode_time_code(pixels.data(), width, width, height);
    }
};

// A busy picture: a gradient with stripes, as a camera picture is never flat.
Plane picture(std::uint32_t width, std::uint32_t height) {
    Plane p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
    // The values run from 40 to 40 + 179 = 219, so the cast cannot wrap.
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            p.at(x, y) = static_cast<std::uint8_t>(40 + (x * 7 + y * 3) % 180);
    return p;
}

// Scales by mapping the centre of each output pixel back into the source and blending the four
// pixels around that point.
Plane bilinear(const Plane& in, std::uint32_t width, std::uint32_t height) {
    Plane out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
    for (std::uint32_t y = 0; y < height; ++y) {
        // Halving 1080 rows maps row 0 to 0.5 * 2 - 0.5 = 0.5, midway between source rows 0 and 1.
        // Doubling 540 rows maps it to -0.25, and the clamp lifts that to 0 before the cast to an
        // unsigned index.
        const double sy = std::clamp((y + 0.5) * in.height / height - 0.5, 0.0, in.height - 1.0);
        const std::uint32_t y0 = static_cast<std::uint32_t>(sy), y1 = std::min(y0 + 1, in.height - 1);
        for (std::uint32_t x = 0; x < width; ++x) {
            const double sx = std::clamp((x + 0.5) * in.width / width - 0.5, 0.0, in.width - 1.0);
            // At the right edge x1 falls back to x0, so the blend does not read past the row.
            const std::uint32_t x0 = static_cast<std::uint32_t>(sx), x1 = std::min(x0 + 1, in.width - 1);
            const double fx = sx - x0, fy = sy - y0;
            const auto v = [&](std::uint32_t px, std::uint32_t py) {
                return in.pixels[static_cast<std::size_t>(py) * in.width + px];
            };
            const double top = v(x0, y0) * (1 - fx) + v(x1, y0) * fx,
                         bottom = v(x0, y1) * (1 - fx) + v(x1, y1) * fx;
            // The weights add up to one, so the result lies between the source values and fits a
            // byte.
            out.at(x, y) = static_cast<std::uint8_t>(std::lround(top * (1 - fy) + bottom * fy));
        }
    }
    return out;
}

// Works on a copy and applies gain, offset and noise to each pixel. The fixed seed gives the same
// noise in each run, so a failure can be repeated.
Plane mapped(Plane p, double gain, double offset, int noise, unsigned seed = 7) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    for (auto& v : p.pixels)
        v = static_cast<std::uint8_t>(
            std::clamp<long>(std::lround(v * gain + offset) + (noise ? jitter(random) : 0), 0, 255));
    return p;
}

const TimeCodeValue kValue{0x0123456789ABCDEFULL, 0xFEDC0042u};

TEST(TimeCode, RoundTripsThroughScalingRangeAndNoise) {
    Plane p = picture(1920, 1080);
    encode_time_code(kValue, p.pixels.data(), p.width, p.width, p.height);
    EXPECT_EQ(p.decode(), kValue);
    // All bits clear and all bits set are the extremes, where the cells that carry the value do
    // not vary.
    for (const TimeCodeValue edge : {TimeCodeValue{0, 0}, TimeCodeValue{~0ULL, ~0u}}) {
        Plane q = picture(1920, 1080);
        encode_time_code(edge, q.pixels.data(), q.width, q.width, q.height);
        EXPECT_EQ(q.decode(), edge);
    }
    // The factors run from 0.5 to 2. 1366x768 gives cell edges that fall between pixels, and
    // 1440x1080 narrows the width alone, so the cells are no longer square.
    const struct {
        std::uint32_t width, height;
    } sizes[] = {{960, 540}, {1280, 720}, {1366, 768}, {2560, 1440}, {3840, 2160}, {1440, 1080}};
    for (const auto& s : sizes) {
        const Plane scaled = bilinear(p, s.width, s.height);
        EXPECT_EQ(scaled.decode(), kValue) << s.width << "x" << s.height;
        // Limited to full range and back, BT.601 or BT.709 alike for grey levels, with noise.
        EXPECT_EQ(mapped(scaled, 255.0 / 219.0, -16.0 * 255.0 / 219.0, 10).decode(), kValue)
            << "to full range";
        // Level 16 becomes about 30 and level 235 about 218, so the contrast shrinks from 219 to
        // about 188 steps before up to 10 steps of noise are added either way.
        EXPECT_EQ(mapped(scaled, 219.0 / 255.0, 16.0, 10).decode(), kValue) << "to limited range";
    }
    // Drawn small, read at the camera's size.
    Plane small = picture(960, 540);
    encode_time_code(kValue, small.pixels.data(), small.width, small.width, small.height);
    EXPECT_EQ(bilinear(small, 1920, 1080).decode(), kValue);
}

TEST(TimeCode, ADamagedOrMissingCodeIsNeverAValue) {
    Plane p = picture(1920, 1080);
    EXPECT_EQ(p.decode(), std::nullopt) << "no code drawn";
    EXPECT_EQ(Plane({1920, 1080, std::vector<std::uint8_t>(1920 * 1080, 16)}).decode(), std::nullopt)
        << "black";
    encode_time_code(kValue, p.pixels.data(), p.width, p.width, p.height);
    // Without a readable code to start from, each damaged copy would be rejected for the wrong
    // reason, so the test stops here.
    ASSERT_EQ(p.decode(), kValue);

    // Every single data cell inverted, and random pairs: rejected by the check, never misread.
    const auto cell_box = [](int row, int column) {
        // The grid is 120 cells wide and 67.5 high, which makes a cell 16 by 16 pixels at this
        // size. Row 0, column 2 therefore covers x from 96 up to 112 and y from 64 up to 80, with
        // the upper bounds excluded.
        const auto x = [](double cells) { return static_cast<std::uint32_t>(cells * 1920 / 120.0 + 0.5); };
        const auto y = [](double cells) { return static_cast<std::uint32_t>(cells * 1080 / 67.5 + 0.5); };
        return std::array<std::uint32_t, 4>{x(4 + column), y(4 + row), x(5 + column), y(5 + row)};
    };
    // Swaps dark and bright at full contrast, so the decoder sees a clear but wrong cell rather
    // than a doubtful one.
    const auto invert = [&](Plane& q, int row, int column) {
        const auto b = cell_box(row, column);
        for (std::uint32_t y = b[1]; y < b[3]; ++y)
            for (std::uint32_t x = b[0]; x < b[2]; ++x) q.at(x, y) = q.at(x, y) > 128 ? 16 : 235;
    };
    // Rows 0 to 3 and columns 2 to 33 make 128 cells, and each is tried on a fresh copy.
    for (int row = 0; row < 4; ++row)
        for (int column = 2; column < 34; ++column) {
            Plane q = p;
            invert(q, row, column);
            EXPECT_EQ(q.decode(), std::nullopt) << row << "," << column;
        }
    std::mt19937 random(11);
    // Each trial inverts two to four cells. The same cell can be drawn twice and so be restored,
    // which is why the correct value is accepted as well as no value.
    for (int trial = 0; trial < 300; ++trial) {
        Plane q = p;
        for (int k = 0; k < 2 + trial % 3; ++k) invert(q, random() % 4, 2 + random() % 32);
        const auto read = q.decode();
        EXPECT_TRUE(!read || *read == kValue);
    }
    // A cell halfway between black and white is undecided.
    Plane grey = p;
    // 126 is next to the midpoint of 16 and 235, which is 125.5. One such cell is enough to refuse
    // the whole code.
    const auto b = cell_box(2, 10);
    for (std::uint32_t y = b[1]; y < b[3]; ++y)
        for (std::uint32_t x = b[0]; x < b[2]; ++x) grey.at(x, y) = 126;
    EXPECT_EQ(grey.decode(), std::nullopt);
    // Too small to carry it.
    Plane tiny = picture(320, 180);
    encode_time_code(kValue, tiny.pixels.data(), tiny.width, tiny.width, tiny.height);
    EXPECT_EQ(tiny.decode(), std::nullopt);
}

}  // namespace
}  // namespace velmo::tools
