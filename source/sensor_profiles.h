// The sensor-profile functions, bound at run time from mfsensorgroup.dll in System32: a
// load-time import would keep the whole DLL from loading where that DLL is missing, and
// registration and the receiver's probe load this DLL too.
#pragma once

#include <windows.h>

#include "platform/media_source_interfaces.h"

namespace velmo::source {

struct SensorProfileFunctions {
    platform::MFCreateSensorProfileFunction create_profile = nullptr;
    platform::MFCreateSensorProfileCollectionFunction create_collection = nullptr;
    HRESULT result = E_FAIL;  // S_OK when both are bound, else HRESULT_FROM_WIN32 of the load error
};

// Loads the named DLL (System32 only for a bare name; a full path is taken as it is) and binds
// both functions. The DLL stays loaded.
SensorProfileFunctions bind_sensor_profile_functions(const wchar_t* dll_name);

// mfsensorgroup.dll, bound once on first use.
const SensorProfileFunctions& system_sensor_profile_functions();

// A collection with the one legacy profile, its filter for stream 0:
// "((RES==1920,1080;FRT==30,1;SUT==NV12))".
inline constexpr wchar_t kProfileFilter[] = L"((RES==1920,1080;FRT==30,1;SUT==NV12))";
HRESULT create_profile_collection(const SensorProfileFunctions& functions,
                                  IMFSensorProfileCollection** collection);

}  // namespace velmo::source
