/*
 * Builds configuration and clock payloads byte by byte and checks how they are parsed. A set of
 * valid default fields is changed for one test at a time, serialised in wire order and handed to
 * the parser together with the separate presentation bits. Accepted payloads are compared field by
 * field and as a description; refused ones must give the text of the first broken rule and leave
 * the output object as it was.
 */
#include "core/stream_config.h"

#include <gtest/gtest.h>

#include "core/annex_b.h"
#include "core/byte_order.h"
#include "tests/core/wire_test_util.h"

namespace velmo::core {
namespace {

using test::Bytes;
using test::concat;
using test::nal;

// The defaults form a valid H264 configuration: the codec value is those four letters in ASCII.
// The two single bytes differ from each other and from zero, so swapping or losing them would be
// noticed.
struct ConfigFields {
    std::uint32_t codec = 0x48323634;
    std::uint16_t width = 1920, height = 1080;
    std::uint32_t fps_num = 30, fps_den = 1, bitrate = 8000000, timescale = 1000000;
    std::uint8_t o24 = 0x5A, o25 = 0xA5;
    Bytes parameter_sets = concat({nal(0x67), nal(0x68)});
    int length_delta = 0;  // added to the declared parameter-set length
};

// The fixed part is 28 bytes, big-endian: 24 bytes of numbers, the two single bytes at offsets 24
// and 25, and a 16-bit length at 26. The parameter sets follow directly, so the declared length
// must equal the bytes that remain.
Bytes config_payload(const ConfigFields& f) {
    Bytes out;
    append_be<std::uint32_t>(out, f.codec);
    append_be<std::uint16_t>(out, f.width);
    append_be<std::uint16_t>(out, f.height);
    append_be<std::uint32_t>(out, f.fps_num);
    append_be<std::uint32_t>(out, f.fps_den);
    append_be<std::uint32_t>(out, f.bitrate);
    append_be<std::uint32_t>(out, f.timescale);
    out.push_back(f.o24);
    out.push_back(f.o25);
    // The sum is done in int so that a delta of -1 simply lowers the length. The bytes appended
    // below are unaffected, which creates the mismatch the last two table rows need.
    append_be<std::uint16_t>(
        out, static_cast<std::uint16_t>(static_cast<int>(f.parameter_sets.size()) + f.length_delta));
    out.insert(out.end(), f.parameter_sets.begin(), f.parameter_sets.end());
    return out;
}

TEST(StreamConfig, ParsesEveryFieldAndDescribesIt) {
    ConfigFields f;
    f.fps_num = 30000;
    f.fps_den = 1001;
    // A bitrate of zero is accepted, unlike a zero dimension or frame rate.
    f.bitrate = 0;
    StreamConfig config;
    std::string error;
    // Presentation bits 7 are 4 + 3: mirrored, and three quarter turns, hence 270 degrees.
    ASSERT_TRUE(parse_stream_config(config_payload(f), 7, config, error)) << error;
    EXPECT_EQ(config.width, 1920);
    EXPECT_EQ(config.height, 1080);
    EXPECT_EQ(config.fps_numerator, 30000u);
    EXPECT_EQ(config.fps_denominator, 1001u);
    EXPECT_EQ(config.target_bitrate, 0u);
    EXPECT_EQ(config.pts_timescale, 1000000u);
    EXPECT_EQ(config.opaque_24, 0x5A);
    EXPECT_EQ(config.opaque_25, 0xA5);
    EXPECT_EQ(config.rotation_quarter_turns, 3);
    EXPECT_TRUE(config.mirror_horizontal);
    EXPECT_EQ(config.parameter_sets, f.parameter_sets);
    EXPECT_EQ(describe_stream_config(config),
              "1920x1080 @ 30000/1001 FPS, rotation 270 degrees clockwise, mirror true");

    // The same object is parsed into again. With bits 1 the mirror flag must return to false, so
    // nothing may linger from the first result.
    ASSERT_TRUE(parse_stream_config(config_payload(ConfigFields{}), 1, config, error));
    EXPECT_EQ(describe_stream_config(config),
              "1920x1080 @ 30/1 FPS, rotation 90 degrees clockwise, mirror false");
}

TEST(StreamConfig, EmptyParameterSetsPassParsingButNotValidation) {
    ConfigFields f;
    f.parameter_sets.clear();
    StreamConfig config;
    std::string error;
    // A declared length of zero matches zero remaining bytes, so parsing has nothing to object to.
    // The content is judged by the separate validation, which a caller therefore has to run as
    // well.
    ASSERT_TRUE(parse_stream_config(config_payload(f), 0, config, error));
    EXPECT_FALSE(validate_parameter_sets(config.parameter_sets, error));
    EXPECT_EQ(error, "Annex B payload must begin with a four-byte start code");
}

// One refused payload: the fields to serialise, the presentation bits passed beside them, an
// optional cut and the expected error. The name becomes part of the test name, so it must be
// unique and made of letters, digits and underscores.
struct BadConfig {
    const char* name;
    ConfigFields fields;
    std::uint64_t extra;
    std::size_t truncate_to;  // 0: keep whole payload
    const char* error;
};

// Lets a table row state just its deviation from the defaults. The parameter is a plain function
// pointer, so the lambdas passed in cannot capture anything.
ConfigFields with(void (*edit)(ConfigFields&)) {
    ConfigFields f;
    edit(f);
    return f;
}

class StreamConfigRejects : public testing::TestWithParam<BadConfig> {};

TEST_P(StreamConfigRejects, WithTheFirstFailingRuleAndLeavesOutputAlone) {
    const auto& c = GetParam();
    Bytes payload = config_payload(c.fields);
    // The cut happens after serialising, so 27 bytes are the valid fixed part without its last
    // byte.
    if (c.truncate_to != 0) payload.resize(c.truncate_to);
    StreamConfig config;
    // A marker value no row contains: if it is still there after the call, the failed parse did
    // not write the width.
    config.width = 123;
    std::string error;
    EXPECT_FALSE(parse_stream_config(payload, c.extra, config, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(config.width, 123);
}

// Rows named with "beats" break two rules and expect the earlier one, which pins the order: size,
// codec, presentation bits, zero values, timescale, parameter-set length. Bits 0 to 2 are in use,
// so 8 is the lowest unknown bit and 1 << 63 the highest.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamConfigRejects,
    testing::Values(
        BadConfig{"short", {}, 0, 27, "stream config is shorter than 28 bytes"},
        BadConfig{"short_beats_codec", with([](ConfigFields& f) { f.codec = 0; }), 0, 27,
                  "stream config is shorter than 28 bytes"},
        BadConfig{"codec", with([](ConfigFields& f) { f.codec = 0x48323635; }), 0, 0,
                  "stream codec is not H264"},
        BadConfig{"codec_beats_extra", with([](ConfigFields& f) { f.codec = 0; }), 8, 0,
                  "stream codec is not H264"},
        BadConfig{"extra_8", {}, 8, 0, "stream config contains unknown presentation metadata bits"},
        BadConfig{
            "extra_high_bit", {}, 1ull << 63, 0, "stream config contains unknown presentation metadata bits"},
        BadConfig{"extra_beats_zero_width", with([](ConfigFields& f) { f.width = 0; }), 9, 0,
                  "stream config contains unknown presentation metadata bits"},
        BadConfig{"zero_width", with([](ConfigFields& f) { f.width = 0; }), 0, 0,
                  "stream config contains a zero dimension or frame rate"},
        BadConfig{"zero_height", with([](ConfigFields& f) { f.height = 0; }), 0, 0,
                  "stream config contains a zero dimension or frame rate"},
        BadConfig{"zero_fps_num", with([](ConfigFields& f) { f.fps_num = 0; }), 0, 0,
                  "stream config contains a zero dimension or frame rate"},
        BadConfig{"zero_fps_den_beats_timescale", with([](ConfigFields& f) {
                      // The zero denominator and the wrong timescale are both set; the zero must
                      // be reported.
                      f.fps_den = 0;
                      f.timescale = 90000;
                  }),
                  0, 0, "stream config contains a zero dimension or frame rate"},
        BadConfig{"timescale", with([](ConfigFields& f) { f.timescale = 90000; }), 0, 0,
                  "v1 PTS timescale must be 1000000"},
        BadConfig{"timescale_beats_length", with([](ConfigFields& f) {
                      f.timescale = 1000;
                      f.length_delta = 1;
                  }),
                  0, 0, "v1 PTS timescale must be 1000000"},
        BadConfig{"length_long", with([](ConfigFields& f) { f.length_delta = 1; }), 0, 0,
                  "stream config parameter-set length does not match payload"},
        BadConfig{"length_short", with([](ConfigFields& f) { f.length_delta = -1; }), 0, 0,
                  "stream config parameter-set length does not match payload"}),
    [](const testing::TestParamInfo<BadConfig>& info) { return std::string(info.param.name); });

TEST(ClockSample, ParsesAndChecksPhoneOrder) {
    Bytes payload;
    append_be<std::uint64_t>(payload, 1000);
    append_be<std::uint64_t>(payload, 5000);
    append_be<std::uint64_t>(payload, 5000);  // equal receive and send times are fine
    ClockSample sample;
    std::string error;
    ASSERT_TRUE(parse_clock_sample(payload, sample, error));
    EXPECT_EQ(sample, (ClockSample{1000, 5000, 5000}));

    // The phone's receive time lies one microsecond after its send time, the smallest reversal
    // there is.
    Bytes reversed;
    append_be<std::uint64_t>(reversed, 1);
    append_be<std::uint64_t>(reversed, 5001);
    append_be<std::uint64_t>(reversed, 5000);
    EXPECT_FALSE(parse_clock_sample(reversed, sample, error));
    EXPECT_EQ(error, "clock sync response has reversed phone timestamps");
    // Still the values of the first parse, so a refused sample does not overwrite an earlier good
    // one.
    EXPECT_EQ(sample, (ClockSample{1000, 5000, 5000}));

    // Zero-filled samples have their timestamps in order, so the size alone decides; 23 and 25 sit
    // on either side of 24.
    for (std::size_t size : {0u, 23u, 25u}) {
        EXPECT_FALSE(parse_clock_sample(Bytes(size), sample, error)) << size;
        EXPECT_EQ(error, "clock sync response must contain exactly 24 bytes");
    }
}

}  // namespace
}  // namespace velmo::core
