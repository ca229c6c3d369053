// The virtual camera's one video-processor pass per published picture: any size, rate,
// rotation and mirroring into a 1920x1080 NV12 slot texture, fitted and centred, on the GPU.
// Decoder thread only; the caller serialises it with the release of the slots.
#pragma once

#include <d3d11.h>
#include <d3d11_1.h>
#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <string>

#include "decoder/decoded_frame.h"
#include "diagnostics/structured_log.h"
#include "vcam/frame_pipe_server.h"

namespace velmo::windows {

class CameraProcessor {
public:
    // video_context1 may be null: pictures are then published unmirrored.
    CameraProcessor(StructuredLog& log, ID3D11VideoDevice* video_device, ID3D11VideoContext* video_context,
                    ID3D11VideoContext1* video_context1);

    // The processor for the frame's input (0/0 as 1/1), remade only when it changes.
    bool configure_processor(const DecodedFrame& frame, const SlotTextures& slots, std::string& error);
    // One pass into the slot's texture.
    bool copy_into_slot(const DecodedFrame& frame, const SlotTextures& slots, std::uint32_t slot,
                        std::string& error);
    // With the slots: processor, enumerator, views and the input description.
    void release();

private:
    StructuredLog& log_;
    Microsoft::WRL::ComPtr<ID3D11VideoDevice> video_device_;
    Microsoft::WRL::ComPtr<ID3D11VideoContext> video_context_;
    Microsoft::WRL::ComPtr<ID3D11VideoContext1> video_context1_;
    Microsoft::WRL::ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
    Microsoft::WRL::ComPtr<ID3D11VideoProcessor> processor_;
    std::array<Microsoft::WRL::ComPtr<ID3D11VideoProcessorOutputView>, pipe::kSlotCount> views_;
    std::uint32_t width_ = 0, height_ = 0, fps_numerator_ = 0, fps_denominator_ = 0;
};

}  // namespace velmo::windows
