// Streams an existing Annex B file (for example from x264 or ffmpeg), rewritten into the form
// the receiver requires: four-byte start codes, SPS and PPS before every IDR and nowhere else,
// no access-unit delimiters. Loops at the end of the file.
#pragma once

#include <string>

#include "tools/phone_sim/unit_source.h"

namespace velmo::tools {

class AnnexBFileSource : public UnitSource {
public:
    // Reads and splits the whole file; false with an error when it holds no SPS, PPS and IDR.
    bool load(const std::string& path, std::string& error);
    bool load_bytes(const Bytes& file, std::string& error);

    // A keyframe request skips ahead to the next IDR of the file.
    SourceUnit next(bool keyframe, std::size_t filler_to) override;
    Bytes parameter_sets() const override;

    std::size_t unit_count() const { return units_.size(); }

private:
    struct Unit {
        Bytes bytes;  // without parameter sets
        bool idr = false;
    };
    std::vector<Unit> units_;
    Bytes sps_;  // NAL units with their four-byte start codes
    Bytes pps_;
    std::size_t position_ = 0;
};

}  // namespace velmo::tools
