/*
 * Writes a valid H.264 stream of a moving test picture without a real encoder: changed macroblocks
 * are stored as raw PCM samples and the others are skipped. BitWriter collects the bits of a NAL
 * unit, and append_nal_unit escapes them and adds the start code. TestPatternEncoder::next moves
 * the box, writes one slice for the whole picture and pads it if asked. Box positions, frame
 * number and time code carry over between calls, so set_time_code must come before the next call
 * that is to show it, and the first picture must be a keyframe.
 */
#include "tools/phone_sim/h264_writer.h"

#include <algorithm>

namespace velmo::tools {

namespace {

constexpr int kMb = 16;
// The box is three macroblocks wide and high, so it touches up to four in each direction when it
// is not aligned to them.
constexpr int kBoxSize = 48;
constexpr std::uint8_t kSliceP = 5;  // all slices of the picture are P
constexpr std::uint8_t kSliceI = 7;  // all slices of the picture are I
constexpr std::uint32_t kMbTypeIPcm = 25;
constexpr std::uint32_t kMbTypePIntraOffset = 5;  // intra types in P slices follow the 5 inter types
// frame_num is written in this many bits and wraps at 16. The SPS and both slice headers use the
// constant, so they must change together.
constexpr int kLog2MaxFrameNum = 4;

}  // namespace

// Writes the low count bits of value, most significant first; count must not exceed 32. A byte is
// stored once its eighth bit arrives, until then its bits wait in pending_.
void BitWriter::bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        pending_ = (pending_ << 1) | ((value >> i) & 1u);
        if (++bit_count_ == 8) {
            bytes_.push_back(static_cast<std::uint8_t>(pending_));
            pending_ = 0;
            bit_count_ = 0;
        }
    }
}

void BitWriter::ue(std::uint32_t value) {
    // Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has bits. For 3
    // that is 100 with two zeros in front, 00100. The sum is 64-bit because the largest value
    // would wrap to 0 in 32 bits.
    const std::uint64_t code = static_cast<std::uint64_t>(value) + 1;
    int length = 0;
    while ((code >> (length + 1)) != 0) ++length;
    bits(0, length);
    // length + 1 bits of code, most significant first
    for (int i = length; i >= 0; --i) bits(static_cast<std::uint32_t>((code >> i) & 1u), 1);
}

void BitWriter::se(std::int32_t value) {
    // Maps signed values to unsigned ones in the order 0, 1, -1, 2, -2, which become 0, 1, 2, 3,
    // 4.
    ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1) : static_cast<std::uint32_t>(-2 * value));
}

void BitWriter::align_with_zeros() {
    while (bit_count_ != 0) bits(0, 1);
}

void BitWriter::trailing_bits() {
    // The stop bit is written even when the data is already aligned, which then adds a whole byte
    // 80. It also keeps the last byte from being zero.
    bits(1, 1);
    align_with_zeros();
}

void BitWriter::byte(std::uint8_t value) {
    // The shortcut matters for PCM data, where write_pcm_macroblock aligns first and then writes
    // 384 bytes per macroblock.
    if (bit_count_ == 0) {
        bytes_.push_back(value);
    } else {
        bits(value, 8);
    }
}

// Hands over whole bytes only; bits still in pending_ stay behind. Callers therefore end with
// trailing_bits before taking the result.
Bytes BitWriter::take() {
    Bytes out = std::move(bytes_);
    bytes_.clear();
    return out;
}

void append_nal_unit(Bytes& out, std::uint8_t header_byte, const Bytes& rbsp) {
    // The extra 1/64 is an estimate for inserted bytes; data that needs more just makes the vector
    // grow.
    out.reserve(out.size() + rbsp.size() + rbsp.size() / 64 + 8);
    for (std::uint8_t b : {0, 0, 0, 1}) out.push_back(b);
    out.push_back(header_byte);
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        // Two zeros followed by 00..03 would look like a start code: insert 03.
        if (zeros == 2 && b <= 3) {
            // For example, 00 00 01 becomes 00 00 03 01, and 00 00 00 00 becomes 00 00 03 00 00.
            // The count restarts after the insertion because the 03 breaks the run of zeros.
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

Bytes make_sps_nal(const H264StreamParams& p) {
    // Sizes are coded in whole macroblocks, rounded up, and the surplus is cropped off below. A
    // height of 1080 gives 68 rows or 1088 lines, so crop_bottom is 4 units of 2 lines.
    const int mbs_wide = (p.width + kMb - 1) / kMb;
    const int mbs_high = (p.height + kMb - 1) / kMb;
    BitWriter w;
    w.bits(66, 8);                                     // profile_idc: Baseline
    w.bits(0xC0, 8);                                   // constraint_set0 and set1: Constrained Baseline
    // 8704 macroblocks is the frame size limit of level 4.2. 1920x1080 has 120 * 68 = 8160 and
    // stays at 42.
    w.bits(mbs_wide * mbs_high <= 8704 ? 42 : 51, 8);  // level_idc
    w.ue(0);                                           // seq_parameter_set_id
    w.ue(kLog2MaxFrameNum - 4);                        // log2_max_frame_num_minus4
    w.ue(2);                                           // pic_order_cnt_type: output order = decode order
    // One reference frame is enough because a P picture refers only to the picture right before
    // it.
    w.ue(1);                                           // max_num_ref_frames
    w.bits(0, 1);                                      // gaps_in_frame_num_value_allowed_flag
    w.ue(static_cast<std::uint32_t>(mbs_wide - 1));
    w.ue(static_cast<std::uint32_t>(mbs_high - 1));
    w.bits(1, 1);                                           // frame_mbs_only_flag
    w.bits(1, 1);                                           // direct_8x8_inference_flag
    const int crop_right = (mbs_wide * kMb - p.width) / 2;  // 4:2:0 crop units are 2 samples
    const int crop_bottom = (mbs_high * kMb - p.height) / 2;
    const bool crop = crop_right != 0 || crop_bottom != 0;
    w.bits(crop ? 1 : 0, 1);
    if (crop) {
        w.ue(0);
        w.ue(static_cast<std::uint32_t>(crop_right));
        w.ue(0);
        w.ue(static_cast<std::uint32_t>(crop_bottom));
    }
    w.bits(1, 1);                     // vui_parameters_present_flag
    w.bits(0, 1);                     // aspect_ratio_info_present_flag
    w.bits(0, 1);                     // overscan_info_present_flag
    w.bits(0, 1);                     // video_signal_type_present_flag
    w.bits(0, 1);                     // chroma_loc_info_present_flag
    w.bits(1, 1);                     // timing_info_present_flag
    // At 60/1 frames per second this gives 1 and 120: 120 ticks a second, two per frame.
    w.bits(p.fps_denominator, 32);    // num_units_in_tick
    w.bits(2 * p.fps_numerator, 32);  // time_scale (two ticks per frame)
    w.bits(1, 1);                     // fixed_frame_rate_flag
    w.bits(0, 1);                     // nal_hrd_parameters_present_flag
    w.bits(0, 1);                     // vcl_hrd_parameters_present_flag
    w.bits(0, 1);                     // pic_struct_present_flag
    w.bits(1, 1);                     // bitstream_restriction_flag
    w.bits(1, 1);                     // motion_vectors_over_pic_boundaries_flag
    w.ue(0);                          // max_bytes_per_pic_denom
    w.ue(0);                          // max_bits_per_mb_denom
    w.ue(15);                         // log2_max_mv_length_horizontal
    w.ue(15);                         // log2_max_mv_length_vertical
    w.ue(0);                          // max_num_reorder_frames: every picture may be output at once
    w.ue(1);                          // max_dec_frame_buffering
    w.trailing_bits();
    Bytes out;
    append_nal_unit(out, 0x67, w.take());
    return out;
}

Bytes make_pps_nal() {
    BitWriter w;
    w.ue(0);       // pic_parameter_set_id
    w.ue(0);       // seq_parameter_set_id
    // The slice writer depends on this choice: with CAVLC, macroblock types and skip runs are
    // plain ue codes.
    w.bits(0, 1);  // entropy_coding_mode_flag: CAVLC
    w.bits(0, 1);  // bottom_field_pic_order_in_frame_present_flag
    w.ue(0);       // num_slice_groups_minus1
    w.ue(0);       // num_ref_idx_l0_default_active_minus1
    w.ue(0);       // num_ref_idx_l1_default_active_minus1
    w.bits(0, 1);  // weighted_pred_flag
    w.bits(0, 2);  // weighted_bipred_idc
    w.se(0);       // pic_init_qp_minus26
    w.se(0);       // pic_init_qs_minus26
    w.se(0);       // chroma_qp_index_offset
    // This makes slice headers carry disable_deblocking_filter_idc, which next writes; the two
    // must agree or the slice data would be misread.
    w.bits(1, 1);  // deblocking_filter_control_present_flag
    w.bits(0, 1);  // constrained_intra_pred_flag
    w.bits(0, 1);  // redundant_pic_cnt_present_flag
    w.trailing_bits();
    Bytes out;
    append_nal_unit(out, 0x68, w.take());
    return out;
}

TestPatternEncoder::TestPatternEncoder(const H264StreamParams& params)
    : params_(params),
      mbs_wide_((params.width + kMb - 1) / kMb),
      mbs_high_((params.height + kMb - 1) / kMb) {}

Bytes TestPatternEncoder::parameter_sets() const {
    Bytes out = make_sps_nal(params_);
    const Bytes pps = make_pps_nal();
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

// Returns false for a picture too small for the code and then leaves time_code_ as it was. After a
// success the code stays in the picture, with its last value, until the next successful call
// replaces it.
bool TestPatternEncoder::set_time_code(const TimeCodeValue& value) {
    const std::uint32_t w = params_.width, h = params_.height;
    code_rect_ = time_code_rect(w, h);
    if (w < kTimeCodeMinWidth || h < kTimeCodeMinHeight) return false;
    // Drawn into a picture-sized plane kept for the purpose (only the code's cells are
    // written), then the code's rectangle is copied out.
    std::vector<std::uint8_t>& plane = code_plane_;
    // The picture size is fixed, so only the first call allocates the plane.
    plane.resize(static_cast<std::size_t>(w) * h);
    encode_time_code(value, plane.data(), w, w, h);
    const std::uint32_t cw = code_rect_.right - code_rect_.left, ch = code_rect_.bottom - code_rect_.top;
    code_luma_.assign(static_cast<std::size_t>(cw) * ch, 0);
    for (std::uint32_t y = 0; y < ch; ++y)
        std::copy_n(&plane[static_cast<std::size_t>(code_rect_.top + y) * w + code_rect_.left], cw,
                    &code_luma_[static_cast<std::size_t>(y) * cw]);
    time_code_ = true;
    return true;
}

bool TestPatternEncoder::in_code(int x, int y) const {
    return time_code_ && x >= static_cast<int>(code_rect_.left) && x < static_cast<int>(code_rect_.right) &&
           y >= static_cast<int>(code_rect_.top) && y < static_cast<int>(code_rect_.bottom);
}

bool TestPatternEncoder::in_box(int x, int y) const {
    return x >= box_.x && x < box_.x + kBoxSize && y >= box_.y && y < box_.y + kBoxSize;
}

// Eight vertical colour bars over a top-to-bottom gradient; samples stay within 16..235 so
// no PCM sample is ever 0.
std::uint8_t TestPatternEncoder::luma(int x, int y) const {
    // The order of the tests sets what lies on top: time code, then box, then bars. chroma tests
    // in the same order so that colour and brightness match.
    if (in_code(x, y)) {
        const std::uint32_t cw = code_rect_.right - code_rect_.left;
        return code_luma_[static_cast<std::size_t>(y - code_rect_.top) * cw + (x - code_rect_.left)];
    }
    if (in_box(x, y)) return box_luma_;
    static constexpr std::uint8_t kBars[8] = {180, 168, 145, 133, 63, 51, 28, 16};
    // The macroblock padding reaches past the picture width, hence the limit of 7: at width 1080
    // the last column is 1087, and 1087 * 8 / 1080 is 8, one beyond the table.
    const int bar = std::min(7, x * 8 / std::max<int>(1, params_.width));
    const int shade = y * 40 / std::max<int>(1, params_.height);
    return static_cast<std::uint8_t>(std::clamp(kBars[bar] + shade, 16, 235));
}

std::uint8_t TestPatternEncoder::chroma(int cx, int cy, bool cr) const {
    // A chroma sample covers 2 by 2 luma samples and is judged by the top left one.
    if (in_code(2 * cx, 2 * cy)) return 128;  // grey cells
    if (in_box(2 * cx, 2 * cy)) return cr ? 200 : 60;
    static constexpr std::uint8_t kCb[8] = {128, 44, 156, 72, 184, 100, 212, 128};
    static constexpr std::uint8_t kCr[8] = {128, 136, 44, 52, 204, 212, 120, 128};
    const int bar = std::min(7, 2 * cx * 8 / std::max<int>(1, params_.width));
    return cr ? kCr[bar] : kCb[bar];
}

void TestPatternEncoder::write_pcm_macroblock(BitWriter& w, int mb_x, int mb_y) const {
    // PCM samples must start on a byte boundary. They follow as 256 luma, 64 Cb and 64 Cr bytes,
    // which leaves the writer aligned again.
    w.align_with_zeros();  // pcm_alignment_zero_bit
    for (int y = 0; y < kMb; ++y)
        for (int x = 0; x < kMb; ++x) w.byte(luma(mb_x * kMb + x, mb_y * kMb + y));
    for (bool cr : {false, true})
        for (int y = 0; y < kMb / 2; ++y)
            for (int x = 0; x < kMb / 2; ++x) w.byte(chroma(mb_x * kMb / 2 + x, mb_y * kMb / 2 + y, cr));
}

void TestPatternEncoder::advance_box() {
    // The old position is kept because the next P picture must also repaint the area the box has
    // left.
    previous_box_ = box_;
    const int max_x = std::max(0, mbs_wide_ * kMb - kBoxSize);
    const int max_y = std::max(0, mbs_high_ * kMb - kBoxSize);
    // The direction flips before the step is taken, so the box turns at the edge. If the picture
    // is smaller than the box the limit is 0 and the clamp holds it there.
    if (box_.x + dx_ < 0 || box_.x + dx_ > max_x) dx_ = -dx_;
    if (box_.y + dy_ < 0 || box_.y + dy_ > max_y) dy_ = -dy_;
    box_.x = std::clamp(box_.x + dx_, 0, max_x);
    box_.y = std::clamp(box_.y + dy_, 0, max_y);
    // The result lies between 120 and 234, within the range luma allows, and changes with each
    // picture.
    box_luma_ = static_cast<std::uint8_t>(120 + (frame_index_ * 3) % 115);
}

SourceUnit TestPatternEncoder::next(bool keyframe, std::size_t filler_to) {
    // The first picture shows the box at its starting place. Later calls move it for keyframes
    // too, so its path does not depend on the requested types.
    if (frame_index_ > 0) advance_box();
    ++frame_index_;
    SourceUnit unit;
    unit.keyframe = keyframe;
    BitWriter w;
    w.ue(0);  // first_mb_in_slice
    if (keyframe) {
        // An IDR restarts the count: the P pictures after it get 1, 2 and so on up to 15, then 0
        // again.
        frame_num_ = 0;
        unit.bytes = parameter_sets();
        w.ue(kSliceI);
        w.ue(0);                               // pic_parameter_set_id
        w.bits(frame_num_, kLog2MaxFrameNum);  // frame_num
        w.ue(idr_pic_id_++ % 2);               // idr_pic_id differs between neighbouring IDRs
        w.bits(0, 1);                          // no_output_of_prior_pics_flag
        w.bits(0, 1);                          // long_term_reference_flag
        w.se(0);                               // slice_qp_delta
        // Without deblocking the PCM samples are shown exactly as written, so no seams arise
        // between repainted and skipped macroblocks.
        w.ue(1);                               // disable_deblocking_filter_idc: off
        for (int mb_y = 0; mb_y < mbs_high_; ++mb_y) {
            for (int mb_x = 0; mb_x < mbs_wide_; ++mb_x) {
                // A keyframe stores all its macroblocks raw, so it is large: 1920x1080 takes 8160
                // * 384 bytes, about 3.1 million.
                w.ue(kMbTypeIPcm);
                write_pcm_macroblock(w, mb_x, mb_y);
            }
        }
    } else {
        frame_num_ = (frame_num_ + 1) % (1u << kLog2MaxFrameNum);
        w.ue(kSliceP);
        w.ue(0);
        w.bits(frame_num_, kLog2MaxFrameNum);
        w.bits(0, 1);  // num_ref_idx_active_override_flag
        w.bits(0, 1);  // ref_pic_list_modification_flag_l0
        w.bits(0, 1);  // adaptive_ref_pic_marking_mode_flag: sliding window
        w.se(0);       // slice_qp_delta
        w.ue(1);       // disable_deblocking_filter_idc
        // Only macroblocks under the square's old or new position change; the rest are skipped
        // (zero motion: every neighbour is either skipped or intra).
        auto touches = [](const Box& box, int mb_x, int mb_y) {
            // Both ranges exclude their end. A box at x = 16 covers 16 to 63 and touches columns 1
            // to 3; at x = 10 it touches 0 to 3.
            return mb_x * kMb < box.x + kBoxSize && (mb_x + 1) * kMb > box.x &&
                   mb_y * kMb < box.y + kBoxSize && (mb_y + 1) * kMb > box.y;
        };
        // The time code changes every picture: its macroblocks are intra in every P slice.
        auto touches_code = [this](int mb_x, int mb_y) {
            return time_code_ && mb_x * kMb < static_cast<int>(code_rect_.right) &&
                   (mb_x + 1) * kMb > static_cast<int>(code_rect_.left) &&
                   mb_y * kMb < static_cast<int>(code_rect_.bottom) &&
                   (mb_y + 1) * kMb > static_cast<int>(code_rect_.top);
        };
        std::uint32_t skip_run = 0;
        for (int mb_y = 0; mb_y < mbs_high_; ++mb_y) {
            for (int mb_x = 0; mb_x < mbs_wide_; ++mb_x) {
                if (!touches(box_, mb_x, mb_y) && !touches(previous_box_, mb_x, mb_y) &&
                    !touches_code(mb_x, mb_y)) {
                    ++skip_run;
                    continue;
                }
                // A run precedes every coded macroblock, even when it is 0. In a picture of five
                // where the third and fourth are coded, the runs are 2, 0 and a closing 1.
                w.ue(skip_run);
                skip_run = 0;
                // 5 + 25 gives 30, the PCM type as numbered in a P slice.
                w.ue(kMbTypePIntraOffset + kMbTypeIPcm);
                write_pcm_macroblock(w, mb_x, mb_y);
            }
        }
        // Skipped macroblocks at the end need a run of their own; after a coded last macroblock
        // the slice simply ends.
        if (skip_run > 0) w.ue(skip_run);
    }
    w.trailing_bits();
    // The header bytes mean an IDR slice (type 5) and a non-IDR slice (type 1). Both mark the
    // picture as a reference, since the next P picture builds on it.
    append_nal_unit(unit.bytes, keyframe ? 0x65 : 0x41, w.take());
    if (filler_to > unit.bytes.size() + 6) {
        // Filler data (type 12) pads the unit to a target bit rate; decoders ignore it.
        Bytes filler(filler_to - unit.bytes.size() - 6, 0xFF);
        // Start code, header and this byte make up the 6 subtracted above: a 100-byte unit padded
        // to 200 gets 94 bytes of FF and ends at exactly 200. Neither FF nor 80 triggers an escape
        // byte, so the length holds.
        filler.push_back(0x80);
        append_nal_unit(unit.bytes, 0x0C, filler);
    }
    return unit;
}

}  // namespace velmo::tools
