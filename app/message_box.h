// Every message box of the receiver goes through here, so a test build can record them
// instead of blocking on a dialog nobody will close.
#pragma once

#include <windows.h>

#include <string_view>

namespace velmo::windows {

// text and caption are UTF-8; icon is MB_ICONINFORMATION or MB_ICONERROR.
void show_message_box(HWND owner, std::string_view text, std::string_view caption, UINT icon);

}  // namespace velmo::windows
