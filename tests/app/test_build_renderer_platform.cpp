// The test build's renderer platform: the fake video device and swap chain that Wine lacks when
// VELMO_TEST_FAKE_VIDEO is set, otherwise the real ones.
#include <windows.h>

#include "app/renderer_platform.h"
#include "tests/fakes/fake_preview.h"

namespace velmo::windows {

std::unique_ptr<RendererPlatform> renderer_platform() {
    if (GetEnvironmentVariableW(L"VELMO_TEST_FAKE_VIDEO", nullptr, 0) != 0) {
        return std::make_unique<test::FakeRendererPlatform>();
    }
    return nullptr;
}

}  // namespace velmo::windows
