/*
 * Hands out no platform object, so the caller gets null.
 */
#include "app/renderer_platform.h"

namespace velmo::windows {

std::unique_ptr<RendererPlatform> renderer_platform() {
    return nullptr;
}

}  // namespace velmo::windows
