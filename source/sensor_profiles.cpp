/*
 * Binds the two sensor-profile functions at run time and builds the profile collection with them.
 * A failed load or lookup is carried in the result field, which create_profile_collection checks
 * before it calls through either pointer. It then makes the collection and the profile, puts the
 * filter on the profile and adds the profile to the collection, stopping at the first failure.
 */
#include "source/sensor_profiles.h"

#include <wrl/client.h>

namespace velmo::source {

namespace {

// GetProcAddress's FARPROC to the documented signature.
template <typename Function>
Function bind(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

SensorProfileFunctions bind_sensor_profile_functions(const wchar_t* dll_name) {
    SensorProfileFunctions functions;
    HMODULE module = LoadLibraryExW(dll_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        functions.result = HRESULT_FROM_WIN32(GetLastError());
        return functions;
    }
    functions.create_profile = bind<platform::MFCreateSensorProfileFunction>(module, "MFCreateSensorProfile");
    functions.create_collection =
        bind<platform::MFCreateSensorProfileCollectionFunction>(module, "MFCreateSensorProfileCollection");
    if (functions.create_profile == nullptr || functions.create_collection == nullptr) {
        functions.result = HRESULT_FROM_WIN32(GetLastError());
        // Both pointers are cleared even if one was found, so a failed result comes with no
        // half-bound set.
        functions.create_profile = nullptr;
        functions.create_collection = nullptr;
        return functions;
    }
    functions.result = S_OK;
    return functions;
}

const SensorProfileFunctions& system_sensor_profile_functions() {
    // The initialisation runs once, also when threads arrive together, and a failure is kept too:
    // later calls get the same result without another load.
    static const SensorProfileFunctions functions = bind_sensor_profile_functions(L"mfsensorgroup.dll");
    return functions;
}

HRESULT create_profile_collection(const SensorProfileFunctions& functions,
                                  IMFSensorProfileCollection** collection) {
    *collection = nullptr;
    if (FAILED(functions.result)) return functions.result;
    Microsoft::WRL::ComPtr<IMFSensorProfileCollection> made;
    Microsoft::WRL::ComPtr<IMFSensorProfile> profile;
    HRESULT hr = functions.create_collection(&made);
    if (SUCCEEDED(hr)) hr = functions.create_profile(platform::KSCAMERAPROFILE_Legacy, 0, nullptr, &profile);
    if (SUCCEEDED(hr)) hr = profile->AddProfileFilter(0, kProfileFilter);
    if (SUCCEEDED(hr)) hr = made->AddProfile(profile.Get());
    // Detach hands the one reference to the caller. After a failure the ComPtr releases the
    // collection and the output stays null.
    if (SUCCEEDED(hr)) *collection = made.Detach();
    return hr;
}

}  // namespace velmo::source
