/*
 * Puts the decoder and the loop that drives it behind the stage interface. thread_begin joins COM
 * and prepares both, consume passes units to the loop, and thread_end shuts the decoder down
 * before leaving COM.
 */
#include "session/media_foundation_stage.h"

#include <objbase.h>

#include "diagnostics/error_text.h"

namespace velmo::windows {

MediaFoundationStage::MediaFoundationStage(LoopSession& session, StructuredLog& log, ID3D11Device* device,
                                           FrameCallback frames, std::shared_ptr<TransformSource> source)
    : session_(session),
      log_(log),
      device_(device),
      frames_(std::move(frames)),
      decoder_(log, std::move(source)),
      loop_(session, decoder_) {}

bool MediaFoundationStage::initialize(std::string& error) {
    // frames_ stays a member because thread_begin comes through here again.
    return decoder_.initialize(device_.Get(), frames_, error);
}

bool MediaFoundationStage::thread_begin() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        const std::string text = "decoder thread COM initialization failed (" + hresult_hex(hr) + ")";
        session_.set_state(SessionState::error, text);
        log_.write("error", "decoder_thread_init_failed", {{"error", text}});
        return false;
    }
    // S_FALSE also counts as success and needs its own CoUninitialize.
    com_joined_ = true;
    // A stop shut the decoder down; a restarted thread needs it initialised again.
    std::string error;
    // A failure here only sets the error state: the thread continues and units still reach the
    // loop.
    if (!initialize(error)) session_.set_state(SessionState::error, error);
    loop_.begin();
    return true;
}

void MediaFoundationStage::consume(core::AccessUnit unit) {
    loop_.consume(std::move(unit));
}

void MediaFoundationStage::thread_end() {
    // Media Foundation objects are COM objects, so the decoder goes before the apartment does.
    decoder_.shutdown();
    if (com_joined_) CoUninitialize();
    com_joined_ = false;
}

void MediaFoundationStage::shutdown() {
    decoder_.shutdown();
}

}  // namespace velmo::windows
