/*
 * Turns an H.264 byte stream into a looping list of pictures handed out one at a time. load reads
 * the bytes, and load_bytes cuts them into NAL units, groups slices into pictures and keeps the
 * parameter sets apart. next walks the list, puts the parameter sets back in front of keyframes
 * and pads on request. The list, the parameter sets and the position are shared state, so next
 * must follow a load that returned true.
 */
#include "tools/phone_sim/annexb_file_source.h"

#include <fstream>
#include <iterator>

namespace velmo::tools {

namespace {

struct Nal {
    std::size_t begin;  // header byte
    std::size_t end;
};

// Splits at three- or four-byte start codes; trailing zeros before a start code are dropped.
std::vector<Nal> split_nal_units(const Bytes& data) {
    // Bytes before the first start code are ignored. In 00 00 00 01 the match is at the second
    // zero, so the first one counts as the tail of the unit before and is trimmed there; one
    // three-byte test thus serves both lengths.
    std::vector<Nal> units;
    std::size_t i = 0;
    const std::size_t n = data.size();
    auto start_code_at = [&](std::size_t p) {
        return p + 3 <= n && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1;
    };
    while (i < n && !start_code_at(i)) ++i;
    while (i < n) {
        const std::size_t begin = i + 3;
        std::size_t j = begin;
        while (j < n && !start_code_at(j)) ++j;
        std::size_t end = j;
        while (end > begin && data[end - 1] == 0) --end;
        // Back-to-back start codes give an empty unit, which is left out, so a stored unit has at
        // least its header byte.
        if (end > begin) units.push_back({begin, end});
        i = j;
    }
    return units;
}

void append_with_start_code(Bytes& out, const Bytes& data, const Nal& nal) {
    for (std::uint8_t b : {0, 0, 0, 1}) out.push_back(b);
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(nal.begin),
               data.begin() + static_cast<std::ptrdiff_t>(nal.end));
}

}  // namespace

bool AnnexBFileSource::load(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return load_bytes(data, error);
}

bool AnnexBFileSource::load_bytes(const Bytes& data, std::string& error) {
    error.clear();
    units_.clear();
    Unit current;
    Bytes prefix;  // SEI before the first slice of a picture
    bool current_has_slice = false;
    auto finish = [&] {
        if (current_has_slice) {
            // A keyframe must begin SPS, PPS, IDR: its leading SEI units are dropped.
            if (!current.idr) current.bytes.insert(current.bytes.begin(), prefix.begin(), prefix.end());
            units_.push_back(std::move(current));
        }
        current = Unit{};
        prefix.clear();
        current_has_slice = false;
    };
    for (const Nal& nal : split_nal_units(data)) {
        const std::uint8_t type = data[nal.begin] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // A picture begins with a non-VCL unit after a slice, or a slice whose
        // first_mb_in_slice is 0 (its ue(v) code is the single bit 1).
        const bool first_mb_zero = slice && nal.end > nal.begin + 1 && (data[nal.begin + 1] & 0x80) != 0;
        // With 0x88 after the header the top bit is set and a new picture starts; with 0x40 the
        // slice joins the current picture.
        if (current_has_slice && (!slice || first_mb_zero)) finish();
        if (type == 7) {
            // A later set replaces the earlier one, so keyframes carry the last SPS and PPS found
            // in the data.
            sps_.clear();
            append_with_start_code(sps_, data, nal);
        } else if (type == 8) {
            pps_.clear();
            append_with_start_code(pps_, data, nal);
        } else if (type == 6 && !current_has_slice) {
            append_with_start_code(prefix, data, nal);
        } else if (slice) {
            append_with_start_code(current.bytes, data, nal);
            current_has_slice = true;
            current.idr = current.idr || type == 5;
        }
        // Access-unit delimiters and everything else are not carried on the wire.
    }
    // No unit follows the last picture to close it, so it is closed here.
    finish();
    bool has_idr = false;
    for (const auto& unit : units_) has_idr = has_idr || unit.idr;
    if (sps_.empty() || pps_.empty() || !has_idr) {
        error = "the file holds no SPS, PPS and IDR picture";
        units_.clear();
        return false;
    }
    position_ = 0;
    return true;
}

SourceUnit AnnexBFileSource::next(bool keyframe, std::size_t filler_to) {
    if (position_ >= units_.size()) position_ = 0;
    // This ends because a successful load guarantees an IDR; the pictures passed over are not
    // sent.
    if (keyframe) {
        while (!units_[position_].idr) position_ = (position_ + 1) % units_.size();
    } else if (units_[position_].idr) {
        keyframe = true;  // the file's own IDR
    }
    SourceUnit unit;
    unit.keyframe = keyframe;
    if (keyframe) {
        unit.bytes = parameter_sets();
    }
    const Bytes& body = units_[position_].bytes;
    unit.bytes.insert(unit.bytes.end(), body.begin(), body.end());
    ++position_;
    // Filler costs at least 7 bytes: start code, header, one FF and the final 80. A 100-byte unit
    // padded to 200 gets 5 bytes, 94 of FF and the 80, exactly 200.
    if (filler_to > unit.bytes.size() + 6) {
        for (std::uint8_t b : {0, 0, 0, 1, 0x0C}) unit.bytes.push_back(b);
        unit.bytes.insert(unit.bytes.end(), filler_to - unit.bytes.size() - 1, 0xFF);
        unit.bytes.push_back(0x80);
    }
    return unit;
}

Bytes AnnexBFileSource::parameter_sets() const {
    Bytes out = sps_;
    out.insert(out.end(), pps_.begin(), pps_.end());
    return out;
}

}  // namespace velmo::tools
