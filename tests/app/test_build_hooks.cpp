// The test build's hooks, each switched on by an environment variable the tests set:
//   VELMO_TEST_FAKE_VIDEO          the fake video device and swap chain that Wine lacks;
//   VELMO_MESSAGE_BOX_CAPTURE      a file that "caption|icon|text" records are appended to;
//   VELMO_TEST_NO_PREVIEW_WINDOW   the preview child fails, to reach that start-up failure;
//   VELMO_TEST_CRASH               an access violation once the window is shown.
#include "app/test_hooks.h"

#include <string>

#include "diagnostics/unique_handle.h"
#include "tests/fakes/fake_preview.h"

namespace velmo::windows {

std::unique_ptr<RendererPlatform> renderer_platform() {
    if (GetEnvironmentVariableW(L"VELMO_TEST_FAKE_VIDEO", nullptr, 0) != 0) {
        return std::make_unique<test::FakeRendererPlatform>();
    }
    return nullptr;
}

bool record_message_box(std::string_view text, std::string_view caption, UINT icon) {
    const wchar_t* path = _wgetenv(L"VELMO_MESSAGE_BOX_CAPTURE");
    if (path == nullptr) return false;
    const UniqueHandle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
        const std::string record = std::string(caption) + "|" + (icon == MB_ICONERROR ? "error" : "information") +
                                   "|" + std::string(text) + "\n<end of box>\n";
        DWORD written = 0;
        WriteFile(file.get(), record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    }
    return true;
}

const wchar_t* preview_window_class(const wchar_t* registered) {
    if (GetEnvironmentVariableW(L"VELMO_TEST_NO_PREVIEW_WINDOW", nullptr, 0) != 0) return L"VelmoUnregisteredClass";
    return registered;
}

void after_window_shown() {
    if (GetEnvironmentVariableW(L"VELMO_TEST_CRASH", nullptr, 0) == 0) return;
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

}  // namespace velmo::windows
