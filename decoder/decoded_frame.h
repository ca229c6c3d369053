// One decoded GPU picture and the callback that receives it. Valid only while the frame object
// lives: its sample keeps the decoder's surface; consumers copy on the GPU to keep a picture.
#pragma once

#include <d3d11.h>
#include <mfobjects.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "core/frame_timing.h"
#include "decoder/decoder_rules.h"

namespace velmo::windows {

struct DecodedFrame {
    DecodedFrame() = default;
    DecodedFrame(const DecodedFrame&) = delete;
    DecodedFrame& operator=(const DecodedFrame&) = delete;
    DecodedFrame(DecodedFrame&&) noexcept = default;
    DecodedFrame& operator=(DecodedFrame&&) noexcept = default;

    Microsoft::WRL::ComPtr<IMFSample> sample;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;  // NV12 on the shared device
    std::uint32_t subresource = 0;
    std::uint32_t width = 0;  // coded size from the stream configuration
    std::uint32_t height = 0;
    std::uint32_t fps_numerator = 0;
    std::uint32_t fps_denominator = 0;
    // Carried over from the access unit; the decoder adds decoded_ns.
    core::FrameTiming timing;
    std::uint64_t config_generation = 0;
    bool keyframe = false;
    std::uint8_t rotation = 0;
    bool mirrored = false;
    std::vector<std::uint8_t> payload;
    // Added by the decoder.
    std::uint64_t pending_inputs = 0;
    bool hardware_mft = false;
    decoder::DecodePath decode_path = decoder::DecodePath::system_mft_dxva;
};

// Copyable: the facade keeps one and gives a copy to each backend.
using FrameCallback = std::function<void(DecodedFrame)>;

}  // namespace velmo::windows
