// Where the decoder's transforms come from: the registered hardware H.264 decoders and the
// system decoder. The default asks the platform; tests hand in scripted transforms.
#pragma once

#include <mfobjects.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <memory>
#include <vector>

namespace velmo::windows {

class TransformSource {
public:
    virtual ~TransformSource() = default;
    // MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
    // {video, H.264}, no output type): the activations in the platform's order (some may be null).
    virtual HRESULT enumerate_hardware(std::vector<Microsoft::WRL::ComPtr<IMFActivate>>& activations) = 0;
    // CoCreateInstance of "Microsoft H.264 Video Decoder MFT", in process, for IMFTransform.
    virtual HRESULT create_system(Microsoft::WRL::ComPtr<IMFTransform>& transform) = 0;
};

// The platform's own enumeration and class.
std::shared_ptr<TransformSource> platform_transform_source();

}  // namespace velmo::windows
