/*
 * Implements the transform source with Media Foundation's enumeration and COM class creation,
 * handing every reference to the caller's ComPtr objects and keeping no state between calls.
 */
#include <mfapi.h>
#include <wmcodecdsp.h>

#include "diagnostics/com_owners.h"
#include "diagnostics/unique_handle.h"

#include "decoder/transform_source.h"

namespace velmo::windows {

namespace {

class PlatformTransformSource : public TransformSource {
public:
    HRESULT enumerate_hardware(std::vector<Microsoft::WRL::ComPtr<IMFActivate>>& activations) override {
        // Emptied before the call, so a failed enumeration can't leave activations from an earlier
        // one.
        activations.clear();
        MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_H264};
        IMFActivate** array = nullptr;
        UINT32 count = 0;
        const HRESULT hr =
            MFTEnumEx(MFT_CATEGORY_VIDEO_DECODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                      &input, nullptr, &array, &count);
        // Takes the array before the result is checked, so the early return goes through the same
        // owner as success.
        const UniqueTaskMemory<IMFActivate*> owned(array);
        if (FAILED(hr)) return hr;
        // Each element's reference moves into the vector; the array itself is ours to free.
        for (UINT32 i = 0; i < count; ++i) activations.push_back(adopt(array[i]));
        return hr;
    }

    HRESULT create_system(Microsoft::WRL::ComPtr<IMFTransform>& transform) override {
        // Any earlier transform is released first, even if creation then fails.
        transform.Reset();
        return CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(transform.ReleaseAndGetAddressOf()));
    }
};

}  // namespace

std::shared_ptr<TransformSource> platform_transform_source() {
    return std::make_shared<PlatformTransformSource>();
}

}  // namespace velmo::windows
