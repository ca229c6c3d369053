// The video decoder as the decoder thread's loop uses it: configure for a stream, flush at a
// boundary, decode, recover. VideoDecoder is the one the receiver runs; the loop's tests give
// it a scripted one.
#pragma once

#include <string>

#include "core/access_unit.h"
#include "core/stream_config.h"

namespace velmo::decoder {

class LoopDecoder {
public:
    virtual ~LoopDecoder() = default;
    virtual bool configure(const core::StreamConfig& config, std::string& error) = 0;
    virtual bool reset_at_stream_boundary(std::string& error) = 0;
    virtual bool decode(core::AccessUnit unit, std::string& error) = 0;
    virtual void recover_after_decode_failure() = 0;
    // False once the backend has lost its transform (a failed runtime fallback).
    virtual bool can_decode() const = 0;
};

}  // namespace velmo::decoder
