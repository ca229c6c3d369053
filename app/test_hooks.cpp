#include "app/test_hooks.h"

namespace velmo::windows {

std::unique_ptr<RendererPlatform> renderer_platform() {
    return nullptr;
}

bool record_message_box(std::string_view, std::string_view, UINT) {
    return false;
}

const wchar_t* preview_window_class(const wchar_t* registered) {
    return registered;
}

void after_window_shown() {}

}  // namespace velmo::windows
