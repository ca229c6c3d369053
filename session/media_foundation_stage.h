// The session's decode stage with the real decoder: the decoder thread joins the multithreaded
// COM apartment, (re)initialises the decoder with the renderer's device, and runs the decoder
// loop; decoded frames go to the frame sink. It knows the session only as the loop's
// LoopSession.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <memory>
#include <string>

#include "decoder/video_decoder.h"
#include "session/decode_stage.h"
#include "session/decoder_loop.h"

namespace velmo::windows {

class MediaFoundationStage : public DecodeStage {
public:
    // device: the shared D3D11 device; frames: where each decoded picture goes (decoder thread);
    // source: where transforms come from (the platform by default).
    MediaFoundationStage(LoopSession& session, StructuredLog& log, ID3D11Device* device, FrameCallback frames,
                         std::shared_ptr<TransformSource> source = nullptr);

    bool initialize(std::string& error) override;
    bool thread_begin() override;
    void consume(core::AccessUnit unit) override;
    void thread_end() override;
    void shutdown() override;

private:
    LoopSession& session_;
    StructuredLog& log_;
    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    FrameCallback frames_;
    VideoDecoder decoder_;
    DecoderLoop loop_;  // drives decoder_
    bool com_joined_ = false;  // decoder thread only
};

}  // namespace velmo::windows
