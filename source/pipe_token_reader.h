// Where the media source learns the frame pipe's token of its camera: the activation's
// attributes, or the camera's device-interface registry key reached through the symbolic link
// the activation names. Which of the two Frame Server fills is a fact of the Windows build, so
// both are read and the hello says which one gave it.
#pragma once

#include <mfobjects.h>

#include <functional>
#include <optional>
#include <string>

#include "pipe/frame_pipe_token.h"

namespace velmo::source {

// A REG_SZ value of the device interface a symbolic link names; nothing when any step fails.
using InterfaceValueReader =
    std::function<std::optional<std::u16string>(const std::wstring& symbolic_link, const std::wstring& value)>;
// SetupAPI: SetupDiOpenDeviceInterfaceW, then SetupDiOpenDeviceInterfaceRegKey for reading.
std::optional<std::u16string> read_device_interface_value(const std::wstring& symbolic_link,
                                                          const std::wstring& value);

// The attribute first, then the key; route none when neither holds a well-formed token.
pipe::TokenFound read_pipe_token(IMFAttributes* activation_attributes, const InterfaceValueReader& reader);

}  // namespace velmo::source
