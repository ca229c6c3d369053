// Where the simulated phone's access units come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/time_code/time_code.h"

namespace velmo::tools {

using Bytes = std::vector<std::uint8_t>;

struct SourceUnit {
    Bytes bytes;  // Annex B: four-byte start codes, keyframes begin with SPS, PPS, IDR
    bool keyframe = false;
};

class UnitSource {
public:
    virtual ~UnitSource() = default;
    // The next access unit; keyframe asks for SPS+PPS+IDR now. filler_to pads the unit with
    // filler data up to that many bytes (0: none).
    virtual SourceUnit next(bool keyframe, std::size_t filler_to) = 0;
    // SPS then PPS as the stream configuration carries them.
    virtual Bytes parameter_sets() const = 0;
    // The time code to draw into the next picture; a source of recorded pictures cannot.
    virtual bool set_time_code(const TimeCodeValue&) { return false; }
};

}  // namespace velmo::tools
