// Prints what a compiler makes of one side of our platform declarations: each interface's IID,
// base and, per method, its vtable slot (read from the pointer-to-member value) with its
// resolved type; struct sizes and offsets, enum values, the types of the functions we bind with
// GetProcAddress, and GUID values. Built twice, over our headers and over the declarations cut
// from the Windows SDK, and the two outputs must be equal.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#ifdef VELMO_PROBE_SDK
#include <mfidl.h>
#include <mfobjects.h>
#include <ks.h>
#include <ksproxy.h>
#include <sal.h>

#include "sdk_declarations.h"
#define VELMO_FUNCTION_TYPE(name, ours) decltype(&name)
#else
#include "platform/codec_api.h"
#include "platform/d3d11_decoder_profiles.h"
#include "platform/media_source_interfaces.h"
#include "platform/virtual_camera.h"
#define VELMO_FUNCTION_TYPE(name, ours) velmo::platform::ours
#endif

namespace {

template <class T>
std::string type_name() {
    const std::string pretty = __PRETTY_FUNCTION__;
    const std::size_t start = pretty.find("T = ") + 4;
    const std::size_t end = pretty.find_first_of(";]", start);
    return pretty.substr(start, end - start);
}

std::string guid_text(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The Itanium C++ ABI (MinGW-w64's GCC) stores a virtual member pointer as 1 + its byte offset
// in the vtable.
template <class Member>
long slot_of(Member member) {
    struct {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    } value;
    static_assert(sizeof value == sizeof member);
    std::memcpy(&value, &member, sizeof value);
    if ((value.pointer & 1) == 0) return -1;
    return static_cast<long>((value.pointer - 1) / sizeof(void*));
}

template <class Interface>
const GUID& iid_of(const char*) {
    return __uuidof(Interface);
}

}  // namespace

int main() {
#define VELMO_INTERFACE(name, base)                                                       \
    static_assert(std::is_base_of_v<base, name>, #name " derives from " #base);           \
    std::printf("interface %s : %s\n", #name, #base);
#define VELMO_METHOD(name, method)                                                         \
    std::printf("  slot %ld %s %s\n", slot_of(&name::method), #method,                     \
                type_name<decltype(&name::method)>().c_str());
#ifdef VELMO_PROBE_SDK
#define VELMO_IID(name, text) std::printf("iid %s %s\n", #name, text);
#define VELMO_IID_NUMBERS(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    std::printf("iid %s %s\n", #name, guid_text(GUID{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}).c_str());
#define VELMO_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    std::printf("guid %s %s\n", #name, guid_text(GUID{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}).c_str());
#else
#define VELMO_IID(name, text) std::printf("iid %s %s\n", #name, guid_text(__uuidof(name)).c_str());
#define VELMO_OUR_GUID(name, ours) \
    std::printf("guid %s %s\n", #name, guid_text(velmo::platform::ours).c_str());
#endif
#define VELMO_VALUE(name, value) std::printf("value %s %ld\n", #name, static_cast<long>(value));
#include "declaration_rows.h"

    std::printf("struct SENSORPROFILEID size %zu align %zu Type %zu %s Index %zu %s Unused %zu %s\n",
                sizeof(SENSORPROFILEID), alignof(SENSORPROFILEID), offsetof(SENSORPROFILEID, Type),
                type_name<decltype(SENSORPROFILEID::Type)>().c_str(), offsetof(SENSORPROFILEID, Index),
                type_name<decltype(SENSORPROFILEID::Index)>().c_str(), offsetof(SENSORPROFILEID, Unused),
                type_name<decltype(SENSORPROFILEID::Unused)>().c_str());
    std::printf("enum MFSampleAllocatorUsage size %zu values %d %d %d\n", sizeof(MFSampleAllocatorUsage),
                static_cast<int>(MFSampleAllocatorUsage_UsesProvidedAllocator),
                static_cast<int>(MFSampleAllocatorUsage_UsesCustomAllocator),
                static_cast<int>(MFSampleAllocatorUsage_DoesNotAllocate));
    std::printf("function MFCreateSensorProfile %s\n",
                type_name<VELMO_FUNCTION_TYPE(MFCreateSensorProfile, MFCreateSensorProfileFunction)>().c_str());
    std::printf("function MFCreateSensorProfileCollection %s\n",
                type_name<VELMO_FUNCTION_TYPE(MFCreateSensorProfileCollection,
                                              MFCreateSensorProfileCollectionFunction)>()
                    .c_str());
    return 0;
}
