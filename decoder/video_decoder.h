// The one object through which the session turns access units into GPU pictures: decides the
// backend (Media Foundation; NVDEC is not part of this build), rebuilds it for every stream
// configuration and hands each picture to one callback. One thread at a time; no lock.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <memory>
#include <string>

#include "core/access_unit.h"
#include "core/stream_config.h"
#include "decoder/decoded_frame.h"
#include "decoder/media_foundation_decoder.h"
#include "decoder/transform_source.h"
#include "diagnostics/structured_log.h"

namespace velmo::windows {

inline constexpr char kNvdecNotBuiltText[] =
    "VELMO_DECODER_MODE=nvdec was requested, but this binary was built without the NVDEC backend";

class VideoDecoder {
public:
    // source: where the backend's transforms come from (the platform unless a test says otherwise).
    explicit VideoDecoder(StructuredLog& log, std::shared_ptr<TransformSource> source = nullptr);
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    ~VideoDecoder() { shutdown(); }

    // Drops any backend; refuses a null device or an empty callback. Creates no decoder.
    bool initialize(ID3D11Device* device, FrameCallback callback, std::string& error);
    // A new backend for the stream; the previous one is gone either way.
    bool configure(const core::StreamConfig& config, std::string& error);
    // Decoder thread. Pictures arrive through the callback before it returns; the payload is
    // released in every case.
    bool decode(core::AccessUnit unit, std::string& error);
    void recover_after_decode_failure();
    bool reset_at_stream_boundary(std::string& error);
    void shutdown();

    DecoderBackend backend() const { return backend_; }
    // Configured and the backend still has a transform (a failed runtime fallback leaves none).
    bool can_decode() const { return configured_ && backend_object_ && backend_object_->streaming(); }
    bool configured() const { return configured_; }

private:
    bool ready(std::string& error) const;

    StructuredLog& log_;
    std::shared_ptr<TransformSource> source_;
    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    FrameCallback callback_;
    std::unique_ptr<MediaFoundationDecoder> backend_object_;
    core::StreamConfig config_;
    DecoderBackend backend_ = DecoderBackend::none;
    bool initialized_ = false;
    bool configured_ = false;
};

}  // namespace velmo::windows
