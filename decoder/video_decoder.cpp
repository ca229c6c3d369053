/*
 * Puts one Media Foundation backend behind a fixed sequence: initialize() stores the device and
 * callback, configure() builds a new backend from them, and decoding goes to that backend.
 * decode() and reset_at_stream_boundary() pass through ready() first, which turns a missing
 * configuration into an error text. A failed configure() leaves the object initialized, so it can
 * be retried; after shutdown() it needs initialize() again.
 */
#include "decoder/video_decoder.h"

namespace velmo::windows {

VideoDecoder::VideoDecoder(StructuredLog& log, std::shared_ptr<TransformSource> source)
    : log_(log), source_(source ? std::move(source) : platform_transform_source()) {}

bool VideoDecoder::initialize(ID3D11Device* device, FrameCallback callback, std::string& error) {
    // All earlier state is dropped before the arguments are checked, so a refused call leaves the
    // object uninitialized instead of running on its former device.
    error.clear();
    backend_object_.reset();
    backend_ = decoder::DecoderBackend::none;
    initialized_ = configured_ = false;
    callback_ = nullptr;
    device_.Reset();
    if (device == nullptr || !callback) {
        error = "video decoder requires a D3D11 device and frame callback";
        return false;
    }
    device_ = device;
    callback_ = std::move(callback);
    initialized_ = true;
    return true;
}

bool VideoDecoder::configure(const core::StreamConfig& config, std::string& error) {
    // An empty failed_config_ differs from every configuration. If A fails and is retried, the
    // repeat counts carry on; a switch to B, or a success in between, clears them and the next
    // attempt logs in full.
    if (failed_config_ != config) configure_records_.clear();
    bool configured = false;
    {
        // The scope acts through a thread-local pointer, so it limits only records written on this
        // thread, and the block ends it as soon as the attempt is over.
        const RepeatedRecordsScope scope(configure_records_);
        configured = configure_backend(config, error);
    }
    if (configured) {
        failed_config_.reset();
    } else {
        failed_config_ = config;
    }
    return configured;
}

bool VideoDecoder::configure_backend(const core::StreamConfig& config, std::string& error) {
    error.clear();
    if (!initialized_) {
        error = "video decoder has not been initialized";
        return false;
    }
    // The old backend goes before the mode is read, so a refused mode also leaves no decoder
    // running for the previous stream.
    backend_object_.reset();
    backend_ = decoder::DecoderBackend::none;
    config_ = config;
    configured_ = false;
    const decoder::DecoderMode mode = read_decoder_mode();
    if (mode == decoder::DecoderMode::nvdec) {
        error = kNvdecNotBuiltText;
        return false;
    }
    log_.write("info", "decoder_nvdec_not_compiled",
               {{"reason", "virtual_camera_requires_NV12_MF_surface"}, {"fallback", "system_MFT_DXVA"}});
    backend_object_ = std::make_unique<MediaFoundationDecoder>(log_, source_);
    if (!backend_object_->initialize(device_.Get(), callback_, error)) {
        backend_object_.reset();
        return false;
    }
    // Set before the backend is configured, which is why the failure branch below must put it back
    // to none.
    backend_ = decoder::DecoderBackend::media_foundation;
    if (!backend_object_->configure(config_, error)) {
        backend_object_.reset();
        backend_ = decoder::DecoderBackend::none;
        return false;
    }
    // Reached only when both backend steps succeeded; until then ready() refuses to decode.
    configured_ = true;
    log_.write("info", "decoder_backend_selected",
               {{"decode_path", "Media_Foundation"}, {"selection", "portable_fallback"}});
    return true;
}

bool VideoDecoder::ready(std::string& error) const {
    if (!configured_) {
        error = "video decoder has no active stream configuration";
        return false;
    }
    if (backend_ != decoder::DecoderBackend::media_foundation || !backend_object_) {
        error = "video decoder backend is unavailable";
        return false;
    }
    return true;
}

bool VideoDecoder::decode(core::AccessUnit unit, std::string& error) {
    error.clear();
    if (!ready(error)) return false;  // the unit, payload and all, is released on return
    return backend_object_->decode(std::move(unit), error);
}

// Has no error to report: without a backend it does nothing.
void VideoDecoder::recover_after_decode_failure() {
    if (backend_ == decoder::DecoderBackend::media_foundation && backend_object_)
        backend_object_->recover_after_decode_failure();
}

bool VideoDecoder::reset_at_stream_boundary(std::string& error) {
    error.clear();
    if (!ready(error)) return false;
    return backend_object_->reset_at_stream_boundary(error);
}

void VideoDecoder::shutdown() {
    // Destroyed first, while the device and callback it was given are still held here.
    backend_object_.reset();  // its destructor shuts the transform down
    backend_ = decoder::DecoderBackend::none;
    initialized_ = configured_ = false;
    callback_ = nullptr;
    device_.Reset();
}

}  // namespace velmo::windows
