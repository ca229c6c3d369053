// The media source's decisions: what registration writes, the time stamps, the placeholder,
// the row copy and its room check, the pressure log rule.
#include "source/source_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmo::source {
namespace {

TEST(SourceRules, RegistryLayout) {
    const auto layout = registry_layout(u"C:\\Program Files\\Velmo\\VelmoVirtualCameraSource.dll");
    // The size is asserted, not just expected, because the entries are indexed right after.
    ASSERT_EQ(layout.size(), 3u);
    const std::u16string key = u"Software\\Classes\\CLSID\\{5E0C3A72-9D41-4B86-A7F3-2C19D84B60E5}";
    EXPECT_EQ(layout[0].key, key);
    // An empty name stands for the key's default value.
    EXPECT_EQ(layout[0].name, u"");
    EXPECT_EQ(layout[0].data, u"Velmo Virtual Camera Media Source");
    EXPECT_EQ((layout[0].data.size() + 1) * 2, 68u) << "68 bytes with the terminating zero";
    EXPECT_EQ(layout[1].key, key + u"\\InProcServer32");
    EXPECT_EQ(layout[1].data, u"C:\\Program Files\\Velmo\\VelmoVirtualCameraSource.dll");
    EXPECT_EQ(layout[2].name, u"ThreadingModel");
    EXPECT_EQ((layout[2].data.size() + 1) * 2, 10u);
}

// Times are in 100 ns units, so 333333 is one frame at 30 fps. With a last time of 0 the clock is
// taken as it is; otherwise the result is the later of now and last + 333333. For last 1000 and
// now 1001 that is 334333.
TEST(SourceRules, TimeStampsNeverCloserThanOneFrame) {
    struct Case {
        std::int64_t last, now, expected;
    };
    const Case cases[] = {
        {0, 5, 5},  // the first sample takes the clock
        {1000, 1000 + 333333, 1000 + 333333},
        {1000, 1001, 1000 + 333333},  // a fast client: exactly one period apart
        {1000, 1000 + 500000, 1000 + 500000},
        {1000, 10, 1000 + 333333},  // a clock that went back never goes back in the stream
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_sample_time(c.last, c.now), c.expected) << c.last << " " << c.now;
}

TEST(SourceRules, PlaceholderIsVideoRangeBlack) {
    const auto frame = make_placeholder_frame();
    // 1920 * 1080 = 2073600 luma bytes, then half as many chroma bytes, 3110400 in all. Chroma 128
    // is neutral, so the picture has no tint.
    ASSERT_EQ(frame.size(), 3110400u);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + 2073600, [](std::uint8_t b) { return b == 16; }));
    EXPECT_TRUE(std::all_of(frame.begin() + 2073600, frame.end(), [](std::uint8_t b) { return b == 128; }));
}

TEST(SourceRules, RoomCheckAndRowCopy) {
    // NV12 at 1080 lines has 1080 luma rows and 540 chroma rows, hence 1620.
    std::vector<std::uint8_t> buffer(2048 * 1620 + 64);
    const std::uint8_t* start = buffer.data();
    struct Case {
        const char* name;
        std::int64_t pitch;
        std::ptrdiff_t first_offset;
        std::uint64_t length;
        bool ok;
    };
    // The offset plus 1620 full pitches must fit the length, so even the last row's padding
    // counts: 2048 * 1620 - 1 is refused. In 64 bits 2^62 * 1620 wraps to exactly 0, which a plain
    // product would let through.
    const Case cases[] = {
        {"pitch 2048 exactly fits", 2048, 0, 2048ull * 1620, true},
        {"one byte short", 2048, 0, 2048ull * 1620 - 1, false},
        {"first line further in", 2048, 64, 2048ull * 1620 + 64, true},
        {"first line too far in", 2048, 65, 2048ull * 1620 + 64, false},
        {"negative pitch (bottom-up)", -1920, 0, 2048ull * 1620, false},
        {"pitch below a row", 1919, 0, 2048ull * 1620, false},
        {"first line before the buffer", 1920, -1, 2048ull * 1620, false},
        {"huge pitch does not wrap", std::int64_t{1} << 62, 0, 2048ull * 1620, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nv12_room_ok(c.pitch, start + c.first_offset, start, c.length), c.ok) << c.name;
    }

    // Source at pitch 2000, destination at 2048: every row lands at its own pitch.
    std::vector<std::uint8_t> source(2000 * 1620);
    // Neighbouring rows get different values, so a row landing one place off is noticed.
    for (std::size_t row = 0; row < 1620; ++row)
        std::fill_n(source.begin() + row * 2000, 1920, static_cast<std::uint8_t>(row % 251));
    // The filler differs from the source's zero padding, so copying a whole pitch instead of 1920
    // bytes would show.
    std::vector<std::uint8_t> destination(2048 * 1620, 0xEE);
    copy_nv12_rows(destination.data(), 2048, source.data(), 2000);
    // The first and last rows of the luma plane, then of the chroma plane.
    for (std::size_t row : {std::size_t{0}, std::size_t{1079}, std::size_t{1080}, std::size_t{1619}}) {
        EXPECT_EQ(destination[row * 2048], row % 251) << row;
        EXPECT_EQ(destination[row * 2048 + 1919], row % 251) << row;
        EXPECT_EQ(destination[row * 2048 + 1920], 0xEE) << "the padding stays " << row;
    }
}

TEST(SourceRules, PressureIsWrittenAtItsStartAndEvery200th) {
    // With false the first count is logged; with true 2 and 199 stay quiet while 200 and 400 are
    // logged.
    EXPECT_TRUE(pressure_should_log(false, 1));
    EXPECT_FALSE(pressure_should_log(true, 2));
    EXPECT_FALSE(pressure_should_log(true, 199));
    EXPECT_TRUE(pressure_should_log(true, 200));
    EXPECT_TRUE(pressure_should_log(true, 400));
    EXPECT_EQ(stream_state_name(2), "running");
    // A number outside the known states still gets a printable name.
    EXPECT_EQ(stream_state_name(7), "unknown");
}

}  // namespace
}  // namespace velmo::source
