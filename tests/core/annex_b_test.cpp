/*
 * Checks how byte buffers are split into NAL units, then the access-unit and parameter-set rules
 * applied to those units, and last the start-code search against a plain loop. Only four-byte
 * start codes separate units. The tables pin the full error text and also which error wins when
 * several could apply.
 */
#include "core/annex_b.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/core/wire_test_util.h"

namespace velmo::core {
namespace {

using test::Bytes;
using test::bytes;
using test::concat;
using test::nal;

TEST(AnnexB, SmallestUnitAndOffsets) {
    AnnexBScan scan;
    std::string error;
    ASSERT_TRUE(scan_annex_b(bytes({0, 0, 0, 1, 0x65}), scan, error));
    ASSERT_EQ(scan.units.size(), 1u);
    // The fields are type, offset and size: 0x65 & 0x1F is 5, and offset 4 points past the start
    // code at the header byte.
    EXPECT_EQ(scan.units[0], (NalUnitRef{5, 4, 1}));
    EXPECT_TRUE(scan.has_idr);
    EXPECT_FALSE(scan.has_sps);

    // A trailing zero before the next start code stays in the earlier unit.
    ASSERT_TRUE(scan_annex_b(bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 0, 1, 0x68, 0xCE}), scan, error));
    ASSERT_EQ(scan.units.size(), 2u);
    // Bytes 4 to 6 (67 42 00) form the first unit, the start code fills 7 to 10, and the second
    // unit begins at 11.
    EXPECT_EQ(scan.units[0], (NalUnitRef{7, 4, 3}));
    EXPECT_EQ(scan.units[1], (NalUnitRef{8, 11, 2}));
    EXPECT_TRUE(scan.has_sps && scan.has_pps && !scan.has_idr);
}

TEST(AnnexB, ScanIsClearedOnEntry) {
    AnnexBScan scan;
    std::string error;
    // Fills scan with an SPS first, so anything left after the failing call would show.
    ASSERT_TRUE(scan_annex_b(nal(0x67), scan, error));
    EXPECT_FALSE(scan_annex_b(bytes({1, 2, 3}), scan, error));
    EXPECT_TRUE(scan.units.empty());
    EXPECT_FALSE(scan.has_sps);
}

struct ScanCase {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Bytes buffer;
    const char* error;
};

class AnnexBRejects : public testing::TestWithParam<ScanCase> {};

TEST_P(AnnexBRejects, WithItsText) {
    AnnexBScan scan;
    std::string error;
    EXPECT_FALSE(scan_annex_b(GetParam().buffer, scan, error));
    EXPECT_EQ(error, GetParam().error);
}

// A bare start code gets the same message as a missing one, while a start code ending a longer
// buffer is an empty unit. In type_0 two start codes adjoin, so the second's leading zero is read
// as a header of type 0. The type is the low five bits: 0x18 gives 24 and 0x1F gives 31.
INSTANTIATE_TEST_SUITE_P(
    Table, AnnexBRejects,
    testing::Values(ScanCase{"empty", {}, "Annex B payload must begin with a four-byte start code"},
                    ScanCase{"start_code_only", bytes({0, 0, 0, 1}),
                             "Annex B payload must begin with a four-byte start code"},
                    ScanCase{"three_byte_start", bytes({0, 0, 1, 0x65, 0}),
                             "Annex B payload must begin with a four-byte start code"},
                    ScanCase{"leading_garbage", bytes({9, 0, 0, 0, 1, 0x65}),
                             "Annex B payload must begin with a four-byte start code"},
                    ScanCase{"trailing_start_code", concat({nal(0x65), bytes({0, 0, 0, 1})}),
                             "empty NAL unit at end of Annex B payload"},
                    ScanCase{"type_0", concat({bytes({0, 0, 0, 1, 0, 0, 0, 1}), nal(0x67)}),
                             "unsupported or invalid H.264 NAL unit type 0"},
                    ScanCase{"type_24", nal(0x18), "unsupported or invalid H.264 NAL unit type 24"},
                    ScanCase{"type_31_later", concat({nal(0x67), nal(0x1F)}),
                             "unsupported or invalid H.264 NAL unit type 31"}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

struct AccessUnitCase {
    const char* name;
    Bytes buffer;
    bool keyframe;
    const char* error;  // empty: accepted
};

// The low five bits of these header bytes give types 7, 8, 5, 1, 6 and 9. kSlice is a non-IDR
// slice and kAud an access unit delimiter.
const Bytes kSps = nal(0x67), kPps = nal(0x68), kIdr = nal(0x65), kSlice = nal(0x41), kSei = nal(0x06),
            kAud = nal(0x09);

class AccessUnitRules : public testing::TestWithParam<AccessUnitCase> {};

TEST_P(AccessUnitRules, Apply) {
    const auto& c = GetParam();
    AnnexBScan scan;
    std::string error;
    EXPECT_EQ(validate_access_unit(c.buffer, c.keyframe, scan, error), std::string(c.error).empty());
    EXPECT_EQ(error, c.error);
}

// The keyframe flag is judged before the unit order: flag_on_slices breaks both rules and gets the
// flag's message. A keyframe must open with SPS, PPS and IDR, which bars even a leading delimiter;
// more slices and SEI may follow. Without an IDR, either parameter set is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, AccessUnitRules,
    testing::Values(
        AccessUnitCase{"keyframe", concat({kSps, kPps, kIdr}), true, ""},
        AccessUnitCase{"keyframe_more_slices_and_sei", concat({kSps, kPps, kIdr, kIdr, kSei}), true, ""},
        AccessUnitCase{"slice_with_sei", concat({kSei, kSlice}), false, ""},
        AccessUnitCase{"scan_error_first", bytes({0, 0, 1, 0x65, 1}), true,
                       "Annex B payload must begin with a four-byte start code"},
        AccessUnitCase{"flag_on_slices", concat({kSlice, kSlice}), true,
                       "keyframe flag does not match IDR NAL presence"},
        AccessUnitCase{"idr_without_flag", concat({kSps, kPps, kIdr}), false,
                       "keyframe flag does not match IDR NAL presence"},
        AccessUnitCase{"aud_first", concat({kAud, kSps, kPps, kIdr}), true,
                       "IDR access unit must begin with SPS, PPS, then IDR"},
        AccessUnitCase{"idr_only", kIdr, true, "IDR access unit must begin with SPS, PPS, then IDR"},
        AccessUnitCase{"pps_before_sps", concat({kPps, kSps, kIdr}), true,
                       "IDR access unit must begin with SPS, PPS, then IDR"},
        // 00 00 01 is not a boundary, so the PPS it would introduce is part of the SPS's bytes.
        AccessUnitCase{"three_byte_start_code_inside", concat({kSps, bytes({0, 0, 1, 0x68, 0xCE}), kIdr}),
                       true, "IDR access unit must begin with SPS, PPS, then IDR"},
        AccessUnitCase{"slice_with_sps", concat({kSps, kSlice}), false,
                       "non-keyframe access unit contains SPS or PPS"},
        AccessUnitCase{"slice_with_pps", concat({kSlice, kPps}), false,
                       "non-keyframe access unit contains SPS or PPS"}),
    [](const testing::TestParamInfo<AccessUnitCase>& info) { return std::string(info.param.name); });

TEST(AnnexB, ParameterSetRules) {
    // An added IDR has its own message, although such a payload also breaks the exact-pair rule. A
    // lone SPS is reported as incomplete; duplicates and extra units such as SEI fall under the
    // exact-pair text.
    const struct {
        Bytes buffer;
        const char* error;
    } cases[] = {
        {concat({kSps, kPps}), ""},
        {kSps, "stream config must contain both SPS and PPS"},
        {concat({kSps, kPps, kIdr}), "stream config parameter-set payload must not contain an IDR"},
        {concat({kPps, kSps}), "stream config must contain exactly SPS then PPS"},
        {concat({kSps, kSps, kPps}), "stream config must contain exactly SPS then PPS"},
        {concat({kSps, kPps, kSei}), "stream config must contain exactly SPS then PPS"},
        {bytes({0, 0, 0}), "Annex B payload must begin with a four-byte start code"},
    };
    for (const auto& c : cases) {
        // Success must clear text left by an earlier call.
        std::string error = "stale";
        EXPECT_EQ(validate_parameter_sets(c.buffer, error), std::string(c.error).empty());
        EXPECT_EQ(error, c.error);
    }
}

// The vectorised start-code search must agree with the plain definition at every offset,
// including start codes straddling its 64-byte blocks and near the buffer's end.
TEST(AnnexB, StartCodeSearchMatchesDefinition) {
    for (auto search : {StartCodeSearch::portable, StartCodeSearch::sse2, StartCodeSearch::avx2}) {
        if (!start_code_search_available(search)) continue;
        // Reseeded with a fixed value for each implementation, so all see the same buffers and a
        // failing round can be repeated.
        std::mt19937 rng(1234);
        for (int round = 0; round < 300; ++round) {
            Bytes buffer(static_cast<std::size_t>(rng() % 400));
            for (auto& b : buffer) {
                // Mostly dense zeros, some rounds sparse so whole blocks get skipped.
                const auto r = rng() % (round % 3 == 0 ? 400 : 8);
                // In dense rounds about half the bytes are 0 and one in eight is 1; with modulus
                // 400 only about one in a hundred is 0. Setting bit 1 keeps the remaining bytes at
                // 2 or more.
                b = r < 4 ? 0 : r == 4 ? 1 : static_cast<std::uint8_t>(rng() | 2);
            }
            if (buffer.size() >= 4 && round % 3 == 0) {
                // At most size - 4, so the planted four bytes fit. Sparse rounds would hardly ever
                // hold a start code otherwise.
                const std::size_t at = rng() % (buffer.size() - 3);
                std::copy_n(std::begin({0, 0, 0, 1}), 4, buffer.begin() + static_cast<std::ptrdiff_t>(at));
            }
            // Starting at or past the end must return the buffer size, the same value as no match.
            for (std::size_t from = 0; from <= buffer.size() + 1; ++from) {
                std::size_t expected = buffer.size();
                // Written as q + 4 because size - 4 would wrap round for buffers under four bytes.
                for (std::size_t q = from; q + 4 <= buffer.size(); ++q) {
                    if (buffer[q] == 0 && buffer[q + 1] == 0 && buffer[q + 2] == 0 && buffer[q + 3] == 1) {
                        expected = q;
                        break;
                    }
                }
                ASSERT_EQ(find_four_byte_start_code(buffer.data(), buffer.size(), from, search), expected)
                    << "search " << static_cast<int>(search) << " round " << round << " from " << from;
            }
        }
    }
}

}  // namespace
}  // namespace velmo::core
