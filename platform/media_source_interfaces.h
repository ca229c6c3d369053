// What a Frame Server media source needs that MinGW-w64 lacks: IMFMediaStream2, the sample
// allocator control, sensor profiles and their collection, the Frame Server stream attributes
// and the KS identifiers we answer. The SDK's mfidl.h cannot be compiled beside MinGW-w64's, so
// these stay ours; tests/platform holds every one against the restored SDK headers.
#pragma once

#include <windows.h>

#include <mfidl.h>
#include <mfobjects.h>

// ksproxy.h needs ks.h first.
#include <ks.h>

#include <ksproxy.h>

// Passed by pointer through the interfaces below, so field order and sizes are a binary contract.
struct SENSORPROFILEID {
    GUID Type;
    UINT32 Index;
    UINT32 Unused;
};
// 16 bytes of GUID and two 4-byte integers, with no padding.
static_assert(sizeof(SENSORPROFILEID) == 24);

// The order of the methods fixes their places in the COM vtable, after the three of IUnknown.
// Moving, adding or removing one here would make calls land on a different method of the real
// object, without any compile error.
MIDL_INTERFACE("22F765D1-8DAB-4107-846D-56BAF72215E7")
IMFSensorProfile : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProfileId(SENSORPROFILEID * pId) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddProfileFilter(UINT32 StreamId, LPCWSTR wzFilterSetString) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(UINT32 StreamId, IMFMediaType * pMediaType,
                                                           BOOL * pfSupported) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddBlockedControl(LPCWSTR wzBlockedControl) = 0;
};
// GCC ignores the uuid given in MIDL_INTERFACE, so __uuidof and ComPtr::As depend on this second
// spelling of the IID. The two must stay equal; a wrong digit still compiles, but QueryInterface
// would then ask for another interface.
__CRT_UUID_DECL(IMFSensorProfile, 0x22f765d1, 0x8dab, 0x4107, 0x84, 0x6d, 0x56, 0xba, 0xf7, 0x22, 0x15, 0xe7)

MIDL_INTERFACE("C95EA55B-0187-48BE-9353-8D2507662351")
IMFSensorProfileCollection : public IUnknown {
    virtual DWORD STDMETHODCALLTYPE GetProfileCount() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProfile(DWORD Index, IMFSensorProfile * *ppProfile) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddProfile(IMFSensorProfile * pProfile) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindProfile(SENSORPROFILEID * ProfileId,
                                                  IMFSensorProfile * *ppProfile) = 0;
    virtual void STDMETHODCALLTYPE RemoveProfileByIndex(DWORD Index) = 0;
    virtual void STDMETHODCALLTYPE RemoveProfile(SENSORPROFILEID * ProfileId) = 0;
};
// The last eight bytes of the IID are listed one by one: 9353-8D2507662351 becomes 0x93, 0x53,
// 0x8d and so on, in the order they are printed.
__CRT_UUID_DECL(IMFSensorProfileCollection, 0xc95ea55b, 0x0187, 0x48be, 0x93, 0x53, 0x8d, 0x25, 0x07, 0x66,
                0x23, 0x51)

MIDL_INTERFACE("C5BC37D6-75C7-46A1-A132-81B5F723C20F")
IMFMediaStream2 : public IMFMediaStream {
    virtual HRESULT STDMETHODCALLTYPE SetStreamState(MF_STREAM_STATE value) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamState(MF_STREAM_STATE * value) = 0;
};
// The interface extends IMFMediaStream, so its two methods follow all the inherited ones in the
// vtable. An object answering this IID must therefore implement the whole chain.
__CRT_UUID_DECL(IMFMediaStream2, 0xc5bc37d6, 0x75c7, 0x46a1, 0xa1, 0x32, 0x81, 0xb5, 0xf7, 0x23, 0xc2, 0x0f)

enum MFSampleAllocatorUsage {
    // The values are written out because the enumeration crosses the COM boundary as a number,
    // through GetAllocatorUsage.
    MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
    MFSampleAllocatorUsage_UsesCustomAllocator = 1,
    MFSampleAllocatorUsage_DoesNotAllocate = 2,
};

MIDL_INTERFACE("DA62B958-3A38-4A97-BD27-149C640C0771")
IMFSampleAllocatorControl : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD dwOutputStreamID, IUnknown * pAllocator) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD dwOutputStreamID, DWORD * pdwInputStreamID,
                                                        MFSampleAllocatorUsage * peUsage) = 0;
};
// Needed for the same reason as the bindings above: without it __uuidof has no IID to give for
// this type.
__CRT_UUID_DECL(IMFSampleAllocatorControl, 0xda62b958, 0x3a38, 0x4a97, 0xbd, 0x27, 0x14, 0x9c, 0x64, 0x0c,
                0x07, 0x71)

// MinGW-w64 declares IKsControl without __uuidof.
__CRT_UUID_DECL(IKsControl, 0x28f54685, 0x06fd, 0x11d2, 0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96)

namespace velmo::platform {

// These GUIDs are matched by value, so a copy defined here works like the SDK's own. Being inline
// constexpr, they need no import library and may be included from many source files; the namespace
// keeps them apart from global declarations of the same names.
inline constexpr GUID KSCAMERAPROFILE_Legacy = {
    0xb4894d81, 0x62b7, 0x4eec, {0x87, 0x40, 0x80, 0x65, 0x8c, 0x4a, 0x9d, 0x3e}};
inline constexpr GUID MF_DEVICEMFT_SENSORPROFILE_COLLECTION = {
    0x36ebdc44, 0xb12c, 0x441b, {0x89, 0xf4, 0x08, 0xb2, 0xf4, 0x1a, 0x9c, 0xfc}};
// The number stored under this key is the stream identifier that the StreamId parameters of
// IMFSensorProfile refer to.
inline constexpr GUID MF_DEVICESTREAM_STREAM_ID = {
    0x11bd5120, 0xd124, 0x446b, {0x88, 0xe6, 0x17, 0x06, 0x02, 0x57, 0xff, 0xf9}};
// Holds a GUID rather than a number; PINNAME_VIDEO_CAPTURE below is such a value.
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY = {
    0x2939e7b8, 0xa62e, 0x4579, {0xb6, 0x74, 0xd4, 0x07, 0x3d, 0xfa, 0xbb, 0xba}};
inline constexpr GUID MF_DEVICESTREAM_FRAMESERVER_SHARED = {
    0x1cb378e9, 0xb279, 0x41d4, {0xaf, 0x97, 0x34, 0xa2, 0x43, 0xe6, 0x83, 0x20}};
// Holds a UINT32 of frame source flags, such as MFFrameSourceTypes_Color below.
inline constexpr GUID MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES = {
    0x17145fd1, 0x1b2b, 0x423c, {0x80, 0x01, 0x2b, 0x68, 0x33, 0xed, 0x35, 0x88}};
inline constexpr GUID PINNAME_VIDEO_CAPTURE = {
    0xfb6c4281, 0x0353, 0x11d1, {0x90, 0x5f, 0x00, 0x00, 0xc0, 0xcc, 0x16, 0xba}};
inline constexpr UINT32 MFFrameSourceTypes_Color = 0x0001;

// Bound from mfsensorgroup.dll at run time.
using MFCreateSensorProfileFunction = HRESULT(WINAPI*)(REFGUID ProfileType, UINT32 ProfileIndex,
                                                       LPCWSTR Constraints, IMFSensorProfile** ppProfile);
using MFCreateSensorProfileCollectionFunction =
    HRESULT(WINAPI*)(IMFSensorProfileCollection** ppSensorProfile);

}  // namespace velmo::platform
