// The one object through which the session turns access units into GPU pictures: decides the
// backend (Media Foundation; NVDEC is not part of this build), rebuilds it for every stream
// configuration and hands each picture to one callback. One thread at a time; no lock.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <memory>
#include <optional>
#include <string>

#include "core/access_unit.h"
#include "core/stream_config.h"
#include "decoder/decoded_frame.h"
#include "decoder/loop_decoder.h"
#include "decoder/media_foundation_decoder.h"
#include "decoder/transform_source.h"
#include "diagnostics/structured_log.h"

namespace velmo::windows {

inline constexpr char kNvdecNotBuiltText[] =
    "VELMO_DECODER_MODE=nvdec was requested, but this binary was built without the NVDEC backend";

class VideoDecoder : public decoder::LoopDecoder {
public:
    // source: where the backend's transforms come from (the platform unless a test says otherwise).
    explicit VideoDecoder(StructuredLog& log, std::shared_ptr<TransformSource> source = nullptr);
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;
    ~VideoDecoder() override { shutdown(); }

    // Drops any backend; refuses a null device or an empty callback. Creates no decoder.
    bool initialize(ID3D11Device* device, FrameCallback callback, std::string& error);
    // A new backend for the stream; the previous one is gone either way. The same stream
    // retried while it keeps failing writes its records through a repeat limiter: the first
    // attempt for each stream configuration writes them all.
    bool configure(const core::StreamConfig& config, std::string& error) override;
    // Decoder thread. Pictures arrive through the callback before it returns; the payload is
    // released in every case.
    bool decode(core::AccessUnit unit, std::string& error) override;
    void recover_after_decode_failure() override;
    bool reset_at_stream_boundary(std::string& error) override;
    void shutdown();

    decoder::DecoderBackend backend() const { return backend_; }
    // Configured and the backend still has a transform (a failed runtime fallback leaves none).
    bool can_decode() const override { return configured_ && backend_object_ && backend_object_->streaming(); }
    bool configured() const { return configured_; }

private:
    bool ready(std::string& error) const;
    bool configure_backend(const core::StreamConfig& config, std::string& error);

    StructuredLog& log_;
    std::shared_ptr<TransformSource> source_;
    Microsoft::WRL::ComPtr<ID3D11Device> device_;
    FrameCallback callback_;
    std::unique_ptr<MediaFoundationDecoder> backend_object_;
    core::StreamConfig config_;
    decoder::DecoderBackend backend_ = decoder::DecoderBackend::none;
    bool initialized_ = false;
    bool configured_ = false;
    RepeatedRecords configure_records_;
    std::optional<core::StreamConfig> failed_config_;
};

}  // namespace velmo::windows
