// Just enough of an H.264 encoder to produce a real, decodable low-latency stream: Constrained
// Baseline, CAVLC, one slice per picture, I_PCM macroblocks for intra content and P_Skip for
// everything unchanged. No external tool is needed to stream a moving test pattern.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/phone_sim/unit_source.h"

namespace velmo::tools {

// RBSP bit writer with Exp-Golomb codes.
class BitWriter {
public:
    void bits(std::uint32_t value, int count);
    void ue(std::uint32_t value);
    void se(std::int32_t value);
    void align_with_zeros();
    void trailing_bits();  // rbsp_stop_one_bit then alignment
    bool aligned() const { return bit_count_ == 0; }
    void byte(std::uint8_t value);  // when aligned
    Bytes take();

private:
    Bytes bytes_;
    std::uint32_t pending_ = 0;
    int bit_count_ = 0;
};

// Four-byte start code, the NAL header byte, then the RBSP with emulation prevention.
void append_nal_unit(Bytes& out, std::uint8_t header_byte, const Bytes& rbsp);

struct H264StreamParams {
    std::uint16_t width = 1280;
    std::uint16_t height = 720;
    std::uint32_t fps_numerator = 30;
    std::uint32_t fps_denominator = 1;
};

// SPS (with VUI timing and a bitstream restriction declaring no picture reordering) and PPS,
// each as a complete NAL unit with its start code.
Bytes make_sps_nal(const H264StreamParams& params);
Bytes make_pps_nal();

// A moving test pattern: colour bars with a gradient and a bouncing square.
class TestPatternEncoder : public UnitSource {
public:
    explicit TestPatternEncoder(const H264StreamParams& params);

    // The next picture; keyframes are SPS, PPS and an I_PCM IDR slice, other pictures P
    // slices that recode only the square's old and new macroblocks.
    SourceUnit next(bool keyframe, std::size_t filler_to = 0) override;
    Bytes parameter_sets() const override;
    // Drawn into the next picture; P pictures then recode the code's macroblocks as intra too.
    bool set_time_code(const TimeCodeValue& value) override;

    const H264StreamParams& params() const { return params_; }

private:
    struct Box {
        int x, y;
    };
    std::uint8_t luma(int x, int y) const;
    std::uint8_t chroma(int cx, int cy, bool cr) const;
    bool in_box(int x, int y) const;
    void write_pcm_macroblock(BitWriter& w, int mb_x, int mb_y) const;
    void advance_box();

    H264StreamParams params_;
    int mbs_wide_;
    int mbs_high_;
    std::uint32_t frame_num_ = 0;
    std::uint32_t idr_pic_id_ = 0;
    std::uint64_t frame_index_ = 0;
    Box box_{16, 16};
    Box previous_box_{16, 16};
    int dx_ = 8;
    int dy_ = 4;
    std::uint8_t box_luma_ = 235;
    // The code's pixels (the code's rectangle only, row by row) while one is drawn.
    bool time_code_ = false;
    TimeCodeRect code_rect_;
    std::vector<std::uint8_t> code_luma_;
    std::vector<std::uint8_t> code_plane_;
    bool in_code(int x, int y) const;
};

}  // namespace velmo::tools
