#include "source/pipe_token_reader.h"

#include <windows.h>

#include <optional>
#include <string>

#include "diagnostics/utf16.h"
#include "pipe/pipe_token_attribute.h"

namespace velmo::source {

namespace {

std::optional<std::wstring> string_attribute(IMFAttributes* attributes, REFGUID key) {
    if (attributes == nullptr) return std::nullopt;
    UINT32 length = 0;
    if (FAILED(attributes->GetStringLength(key, &length)) || length > 1024) return std::nullopt;
    std::wstring text(length + 1, L'\0');
    if (FAILED(attributes->GetString(key, text.data(), length + 1, &length))) return std::nullopt;
    text.resize(length);
    return text;
}

}  // namespace

pipe::TokenFound read_pipe_token(IMFAttributes* activation_attributes) {
    std::optional<std::u16string> from_attributes;
    if (const auto text = string_attribute(activation_attributes, windows::kFramePipeTokenAttribute))
        from_attributes = windows::u16_from_wide(*text);
    return pipe::choose_token(from_attributes);
}

}  // namespace velmo::source
