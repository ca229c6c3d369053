// Stand-ins for what a media source gets from the system under Wine: the sensor-profile
// functions (Wine has no mfsensorgroup.dll), a sample allocator whose supply the test controls,
// and a 2D buffer with a scripted pitch (Wine makes no bottom-up NV12 buffers).
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media_source_interfaces.h"
#include "source/sensor_profiles.h"
#include "tests/fakes/fake_com.h"
#include "tests/fakes/fake_video_processor.h"

namespace velmo::windows::test {

// A sensor profile that keeps what it is given, so a test can read it back. Its methods return
// S_OK whatever the arguments.
class FakeSensorProfile : public IMFSensorProfile, public FakeRefCount {
public:
    // Only the presence of a constraints string is kept, not its text. The id combines the type
    // and index with a zero last field.
    FakeSensorProfile(const GUID& type, UINT32 index, bool constraints)
        : id_{type, index, 0}, constraints_(constraints) {}
    // Filters in the order they were added, duplicates included. Each string is copied, so the
    // caller's buffer may go away afterwards; a null filter is not allowed, because std::wstring
    // is built from it.
    std::vector<std::pair<UINT32, std::wstring>> filters;
    bool had_constraints() const { return constraints_; }

    VELMO_FAKE_UNKNOWN(IMFSensorProfile, __uuidof(IMFSensorProfile))
    HRESULT STDMETHODCALLTYPE GetProfileId(SENSORPROFILEID* id) override {
        *id = id_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddProfileFilter(UINT32 stream, LPCWSTR filter) override {
        filters.emplace_back(stream, filter);
        return S_OK;
    }
    // Answers yes for any stream and media type; the recorded filters play no part.
    HRESULT STDMETHODCALLTYPE IsMediaTypeSupported(UINT32, IMFMediaType*, BOOL* supported) override {
        *supported = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddBlockedControl(LPCWSTR) override { return S_OK; }

private:
    SENSORPROFILEID id_;
    bool constraints_;
};

class FakeSensorProfileCollection : public IMFSensorProfileCollection, public FakeRefCount {
public:
    VELMO_FAKE_UNKNOWN(IMFSensorProfileCollection, __uuidof(IMFSensorProfileCollection))
    DWORD STDMETHODCALLTYPE GetProfileCount() override { return static_cast<DWORD>(profiles_.size()); }
    // CopyTo adds a reference that the caller must release. With two profiles, indexes 0 and 1
    // succeed and 2 gives E_INVALIDARG.
    HRESULT STDMETHODCALLTYPE GetProfile(DWORD index, IMFSensorProfile** profile) override {
        if (index >= profiles_.size()) return E_INVALIDARG;
        return profiles_[index].CopyTo(profile);
    }
    HRESULT STDMETHODCALLTYPE AddProfile(IMFSensorProfile* profile) override {
        // The ComPtr takes its own reference, so the caller still has to release the one it holds.
        profiles_.emplace_back(profile);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FindProfile(SENSORPROFILEID*, IMFSensorProfile**) override { return E_NOTIMPL; }
    // Both removal calls leave the list as it is, so GetProfileCount does not drop after them.
    void STDMETHODCALLTYPE RemoveProfileByIndex(DWORD) override {}
    void STDMETHODCALLTYPE RemoveProfile(SENSORPROFILEID*) override {}

private:
    std::vector<ComPtr<IMFSensorProfile>> profiles_;
};

// Detach hands the new object's reference to the caller. A non-null but empty constraints string
// still counts as having constraints.
inline HRESULT WINAPI fake_create_sensor_profile(REFGUID type, UINT32 index, LPCWSTR constraints,
                                                 IMFSensorProfile** profile) {
    *profile = make_fake<FakeSensorProfile>(type, index, constraints != nullptr).Detach();
    return S_OK;
}
inline HRESULT WINAPI fake_create_sensor_profile_collection(IMFSensorProfileCollection** collection) {
    *collection = make_fake<FakeSensorProfileCollection>().Detach();
    return S_OK;
}
inline const source::SensorProfileFunctions& fake_sensor_profile_functions() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const source::SensorProfileFunctions functions{fake_create_sensor_profile,
                                                          fake_create_sensor_profile_collection, S_OK};
    return functions;
}

// A 2D buffer over memory whose Lock2DSize reports the scripted pitch and room.
class FakeBuffer2D : public IMFMediaBuffer, public IMF2DBuffer2, public FakeRefCount {
public:
    // The length is the whole allocation in bytes, zero-filled. With a negative pitch it must be
    // at least one row, or the first scan line would fall before the memory.
    FakeBuffer2D(LONG pitch, DWORD length) : pitch_(pitch), memory_(length) {}
    std::vector<BYTE>& memory() { return memory_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // IUnknown is reachable through two bases, so it is always answered through
        // IMFMediaBuffer; COM identity checks need the same pointer each time. IMF2DBuffer2
        // derives from IMF2DBuffer, so one pointer serves both.
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IMFMediaBuffer)) {
            *object = static_cast<IMFMediaBuffer*>(this);
        } else if (riid == __uuidof(IMF2DBuffer) || riid == __uuidof(IMF2DBuffer2)) {
            *object = static_cast<IMF2DBuffer2*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }
    ULONG STDMETHODCALLTYPE Release() override { return release(); }
    // Gives the start of the memory whatever the pitch, with no reordering of rows: a bottom-up
    // buffer stays bottom-up here.
    HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* max, DWORD* current) override {
        *data = memory_.data();
        if (max != nullptr) *max = static_cast<DWORD>(memory_.size());
        if (current != nullptr) *current = static_cast<DWORD>(memory_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* length) override {
        *length = static_cast<DWORD>(memory_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* length) override {
        *length = static_cast<DWORD>(memory_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Lock2D(BYTE** first, LONG* pitch) override {
        *first = first_line();
        *pitch = pitch_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock2D() override {
        // Counts 2D unlocks only; the plain Unlock leaves it alone. A test can compare it with the
        // number of 2D locks it expects.
        ++unlocks;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetScanline0AndPitch(BYTE** first, LONG* pitch) override {
        return Lock2D(first, pitch);
    }
    HRESULT STDMETHODCALLTYPE IsContiguousFormat(WINBOOL* contiguous) override {
        *contiguous = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetContiguousLength(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ContiguousCopyTo(BYTE*, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ContiguousCopyFrom(const BYTE*, DWORD) override { return E_NOTIMPL; }
    // The lock flags are ignored. Start and length describe the whole memory, while first depends
    // on the sign of the pitch. For pitch -2048 and 1620 rows, length is 3317760 and first is
    // start + 3315712, the last row; adding the pitch then walks back towards start.
    HRESULT STDMETHODCALLTYPE Lock2DSize(MF2DBuffer_LockFlags, BYTE** first, LONG* pitch, BYTE** start,
                                         DWORD* length) override {
        *first = first_line();
        *pitch = pitch_;
        *start = memory_.data();
        *length = static_cast<DWORD>(memory_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Copy2DTo(IMF2DBuffer2*) override { return E_NOTIMPL; }
    int unlocks = 0;

private:
    // Bottom-up: the first scan line is the last row of the buffer.
    BYTE* first_line() { return pitch_ < 0 ? memory_.data() + memory_.size() + pitch_ : memory_.data(); }
    LONG pitch_;
    std::vector<BYTE> memory_;
};

// A sample allocator with a supply the test sets: each sample carries one system-memory buffer
// (a plain one by default, or a scripted 2D one).
class FakeSampleAllocator : public IMFVideoSampleAllocatorEx, public FakeRefCount {
public:
    // Samples that may still be handed out. Releasing a sample does not raise it, and a recycled
    // sample uses up one as well.
    std::atomic<int> available{10};
    std::atomic<int> initializations{0};
    LONG pitch_2d = 0;  // non-zero: 2D buffers with this pitch
    // Media Foundation's own 2D buffers (MFCreate2DMediaBuffer), as a real allocator's.
    bool mf_2d = false;
    // Set: samples are handed out again from a pool of this many, attributes and all, as a
    // real allocator recycles them.
    std::size_t recycle = 0;
    // Set: GPU samples, slice 1 of a two-slice NV12 texture array on this device.
    ComPtr<ID3D11Device> gpu_device;
    // Guards buffers, pool_ and next_. A test that reads buffers while another thread allocates
    // must hold it.
    std::mutex mutex;
    // An entry is added when a sample is made, not when it is recycled. The references here keep
    // the buffers alive after their samples are gone.
    std::vector<ComPtr<IMFMediaBuffer>> buffers;  // every buffer handed out, in order

    VELMO_FAKE_UNKNOWN(IMFVideoSampleAllocatorEx, __uuidof(IMFVideoSampleAllocator),
                       __uuidof(IMFVideoSampleAllocatorEx))
    HRESULT STDMETHODCALLTYPE SetDirectXManager(IUnknown*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UninitializeSampleAllocator() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE InitializeSampleAllocator(DWORD, IMFMediaType*) override {
        ++initializations;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InitializeSampleAllocatorEx(DWORD, DWORD, IMFAttributes*,
                                                          IMFMediaType*) override {
        ++initializations;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AllocateSample(IMFSample** sample) override {
        int left = available.load();
        // Claims one unit without going below zero. A failed exchange reloads left, so the check
        // runs again: with one left and two threads, one gets it and the other sees 0 and returns
        // empty.
        do {
            if (left <= 0) return MF_E_SAMPLEALLOCATOR_EMPTY;
        } while (!available.compare_exchange_weak(left, left - 1));
        if (recycle != 0) {
            std::lock_guard lock(mutex);
            // Until the pool is full, new samples are made: with recycle at 3, the fourth call is
            // the first to search. The test is for equality, so recycle must not change once the
            // pool has samples.
            if (pool_.size() == recycle) {
                // Only a sample its last user has let go of (the pool holds the one reference).
                for (std::size_t i = 0; i < recycle; ++i) {
                    // The search starts after the last sample handed out. With recycle at 3 and
                    // next_ at 1 it tries slots 1, 2, 0; if slot 2 is free, next_ becomes 3 and
                    // the next search starts at slot 0.
                    IMFSample* candidate = pool_[(next_ + i) % recycle].Get();
                    // Release returns the remaining count, so this pair reads it without changing
                    // it. The mutex keeps another allocation from taking the same sample in
                    // between.
                    candidate->AddRef();
                    if (candidate->Release() == 1) {
                        next_ += i + 1;
                        // This reference is the caller's; the pool keeps its own.
                        candidate->AddRef();
                        *sample = candidate;
                        return S_OK;
                    }
                }
                // No sample went out, so the unit claimed above is given back.
                ++available;
                return MF_E_SAMPLEALLOCATOR_EMPTY;
            }
        }
        ComPtr<IMFSample> made;
        HRESULT hr = MFCreateSample(&made);
        ComPtr<IMFMediaBuffer> buffer;
        // If several options are set, gpu_device wins, then mf_2d, then pitch_2d; plain memory is
        // the default.
        if (gpu_device) {
            const D3D11_TEXTURE2D_DESC d = texture_description(1920, 1080, DXGI_FORMAT_NV12, 2);
            ComPtr<ID3D11Texture2D> texture;
            if (SUCCEEDED(hr)) hr = gpu_device->CreateTexture2D(&d, nullptr, &texture);
            // The 1 is the subresource index, which is the second slice when the texture has one
            // mip level. Code that assumes slice 0 reads the wrong picture.
            if (SUCCEEDED(hr))
                hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture.Get(), 1, FALSE, &buffer);
        } else if (mf_2d && SUCCEEDED(hr)) {
            // The function takes a FourCC, which is the first field of the NV12 subtype GUID.
            hr = MFCreate2DMediaBuffer(1920, 1080, MFVideoFormat_NV12.Data1, FALSE, &buffer);
        } else if (pitch_2d != 0) {
            // NV12 at 1080 lines has 1080 luma rows and 540 chroma rows.
            const DWORD rows = 1620;
            // The size needs the pitch without its sign: -2048 gives 2048 * 1620 = 3317760 bytes.
            const DWORD pitch = static_cast<DWORD>(pitch_2d < 0 ? -pitch_2d : pitch_2d);
            buffer = make_fake<FakeBuffer2D>(pitch_2d, pitch * rows);
        } else if (SUCCEEDED(hr)) {
            // 1920 * 1080 * 3 / 2 bytes, tightly packed NV12. Its current length starts at 0,
            // whereas FakeBuffer2D reports its full size.
            hr = MFCreateMemoryBuffer(3110400, &buffer);
        }
        if (SUCCEEDED(hr)) hr = made->AddBuffer(buffer.Get());
        if (FAILED(hr)) return hr;
        {
            std::lock_guard lock(mutex);
            buffers.push_back(buffer);
            // The pool's reference is what brings the count back to 1 when the last user lets go.
            if (recycle != 0) pool_.push_back(made);
        }
        *sample = made.Detach();
        return S_OK;
    }

private:
    std::vector<ComPtr<IMFSample>> pool_;  // guarded by mutex
    // Only grows; the modulo in the search turns it into a slot. Guarded by mutex too.
    std::size_t next_ = 0;
};

}  // namespace velmo::windows::test
