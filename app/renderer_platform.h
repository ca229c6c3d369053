// The renderer's platform: null, the real D3D11 device and swap chain, in the shipped program.
// The test build links its own definition, which can hand out the fakes Wine needs.
#pragma once

#include <memory>

#include "render/preview_renderer.h"

namespace velmo::windows {

std::unique_ptr<RendererPlatform> renderer_platform();

}  // namespace velmo::windows
