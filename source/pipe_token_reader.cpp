#include "source/pipe_token_reader.h"

#include <windows.h>

#include <mfidl.h>
#include <setupapi.h>

#include <memory>
#include <type_traits>

#include "diagnostics/unique_handle.h"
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

namespace {

// SetupAPI, bound from System32 when first needed and kept: the key is read only on Windows
// builds where Frame Server passes a symbolic link, and the DLL never loads it otherwise.
struct SetupApi {
    decltype(&SetupDiCreateDeviceInfoList) create = nullptr;
    decltype(&SetupDiOpenDeviceInterfaceW) open_interface = nullptr;
    decltype(&SetupDiOpenDeviceInterfaceRegKey) open_key = nullptr;
    decltype(&SetupDiDestroyDeviceInfoList) destroy = nullptr;
};

const SetupApi& setup_api() {
    static const SetupApi api = [] {
        SetupApi bound;
        HMODULE module = LoadLibraryExW(L"setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) return bound;
        const auto bind = [module](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                reinterpret_cast<void*>(GetProcAddress(module, name)));
        };
        bind(bound.create, "SetupDiCreateDeviceInfoList");
        bind(bound.open_interface, "SetupDiOpenDeviceInterfaceW");
        bind(bound.open_key, "SetupDiOpenDeviceInterfaceRegKey");
        bind(bound.destroy, "SetupDiDestroyDeviceInfoList");
        return bound;
    }();
    return api;
}

}  // namespace

std::optional<std::u16string> read_device_interface_value(const std::wstring& symbolic_link,
                                                          const std::wstring& value) {
    const SetupApi& api = setup_api();
    if (!api.create || !api.open_interface || !api.open_key || !api.destroy) return std::nullopt;
    const auto destroy = [&api](HDEVINFO set) { api.destroy(set); };
    const std::unique_ptr<std::remove_pointer_t<HDEVINFO>, decltype(destroy)> set(api.create(nullptr, nullptr),
                                                                                    destroy);
    if (set.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api.open_interface(set.get(), symbolic_link.c_str(), 0, &data)) return std::nullopt;
    const HKEY opened = api.open_key(set.get(), &data, 0, KEY_READ);
    if (opened == INVALID_HANDLE_VALUE) return std::nullopt;
    const windows::UniqueKey key(opened);
    wchar_t text[64] = {};
    DWORD type = 0, size = sizeof text - sizeof(wchar_t);
    if (RegQueryValueExW(key.get(), value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    std::wstring read(text, size / sizeof(wchar_t));
    while (!read.empty() && read.back() == L'\0') read.pop_back();
    return windows::u16_from_wide(read);
}

pipe::TokenFound read_pipe_token(IMFAttributes* activation_attributes, const InterfaceValueReader& reader) {
    std::optional<std::u16string> from_attributes, from_key;
    if (const auto text = string_attribute(activation_attributes, windows::kFramePipeTokenAttribute))
        from_attributes = windows::u16_from_wide(*text);
    const auto link = string_attribute(activation_attributes, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
    if (link && !link->empty()) {
        from_key = reader ? reader(*link, windows::wide_from_u16(pipe::kPipeTokenValueName))
                          : read_device_interface_value(*link, windows::wide_from_u16(pipe::kPipeTokenValueName));
    }
    return pipe::choose_token(from_attributes, from_key);
}

}  // namespace velmo::source
