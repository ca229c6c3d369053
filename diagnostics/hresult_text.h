// An HRESULT as every log record and text writes it: "0x" and eight upper-case hexadecimal
// digits. Portable (an HRESULT is a 32-bit signed integer everywhere), so the rules that build
// texts need no <windows.h>.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velmo {

inline std::string hresult_text(std::int32_t hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
    return text;
}

}  // namespace velmo
