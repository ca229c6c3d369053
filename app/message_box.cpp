/*
 * Shows UTF-8 text in a box with one OK button, unless the recording hook answers true and no
 * dialog opens.
 */
#include "app/message_box.h"

#include <string>

#include "app/test_hooks.h"
#include "diagnostics/error_text.h"

namespace velmo::windows {

void show_message_box(HWND owner, std::string_view text, std::string_view caption, UINT icon) {
    if (record_message_box(text, caption, icon)) return;
    MessageBoxW(owner, wide_from_utf8(text).c_str(), wide_from_utf8(caption).c_str(), MB_OK | icon);
}

}  // namespace velmo::windows
