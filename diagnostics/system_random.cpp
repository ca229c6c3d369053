#include "diagnostics/system_random.h"

#include <windows.h>

#include <bcrypt.h>

namespace velmo::windows {

bool system_random(std::uint8_t* data, std::size_t size, std::int32_t& status) {
    using GenRandom = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
    static const GenRandom gen_random = [] {
        HMODULE module = LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return module == nullptr ? nullptr
                                 : reinterpret_cast<GenRandom>(
                                       reinterpret_cast<void*>(GetProcAddress(module, "BCryptGenRandom")));
    }();
    if (gen_random == nullptr) {
        status = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        return false;
    }
    status = gen_random(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return status >= 0;
}

}  // namespace velmo::windows
