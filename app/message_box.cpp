#include "app/message_box.h"

#include <string>

#include "diagnostics/error_text.h"
#include "diagnostics/unique_handle.h"

namespace velmo::windows {

void show_message_box(HWND owner, std::string_view text, std::string_view caption, UINT icon) {
#ifdef VELMO_CAPTURE_MESSAGE_BOXES
    // Test build: append "caption|icon|text" records to the file the test names.
    if (const wchar_t* path = _wgetenv(L"VELMO_MESSAGE_BOX_CAPTURE")) {
        const UniqueHandle file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) {
            const std::string record = std::string(caption) + "|" +
                                       (icon == MB_ICONERROR ? "error" : "information") + "|" +
                                       std::string(text) + "\n<end of box>\n";
            DWORD written = 0;
            WriteFile(file.get(), record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
        }
        return;
    }
#endif
    MessageBoxW(owner, wide_from_utf8(text).c_str(), wide_from_utf8(caption).c_str(), MB_OK | icon);
}

}  // namespace velmo::windows
