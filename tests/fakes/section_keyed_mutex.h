// A keyed mutex over a shared-memory section, so that the receiver's slot and the media
// source's opened texture share one key across handles and processes: one 64-bit word holds
// the key (low half) and the holder's process id (high half, 0 when free). Acquire polls up to
// its time-out and answers WAIT_TIMEOUT (0x102), or WAIT_ABANDONED (0x80) once the holder has
// died. The section handle stands in for the texture's NT handle.
#pragma once

#include "tests/fakes/fake_video_processor.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "diagnostics/unique_handle.h"
#include "source/frame_client.h"
#include "vcam/frame_pipe_server.h"

namespace velmo::windows::test {

class SectionKeyedMutex : public pipe::SlotMutex {
public:
    // Maps the section; the mapping keeps it alive after its handle is closed.
    explicit SectionKeyedMutex(HANDLE section)
        : word_(static_cast<volatile LONG64*>(
              MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG64)))) {}
    ~SectionKeyedMutex() override {
        if (word_ != nullptr) UnmapViewOfFile(const_cast<LONG64*>(word_));
    }
    bool valid() const { return word_ != nullptr; }

    std::int32_t acquire(std::uint64_t key, std::uint32_t timeout_ms) override {
        const ULONGLONG until = GetTickCount64() + timeout_ms;
        const LONG64 free_at_key = static_cast<LONG64>(key & 0xFFFFFFFFu);
        const LONG64 mine = (static_cast<LONG64>(GetCurrentProcessId()) << 32) | free_at_key;
        for (;;) {
            if (InterlockedCompareExchange64(word_, mine, free_at_key) == free_at_key) return 0;
            const LONG64 now = *word_;
            const auto holder = static_cast<DWORD>(static_cast<std::uint64_t>(now) >> 32);
            if (holder != 0 && !alive(holder)) {
                InterlockedCompareExchange64(word_, now & 0xFFFFFFFF, now);  // free again, same key
                return 0x80;
            }
            if (GetTickCount64() >= until) return 0x102;
            Sleep(1);
        }
    }
    std::int32_t release(std::uint64_t key) override {
        const LONG64 now = *word_;
        if (static_cast<DWORD>(static_cast<std::uint64_t>(now) >> 32) != GetCurrentProcessId()) {
            return static_cast<std::int32_t>(0x887A0001);  // DXGI_ERROR_INVALID_CALL: not held by us
        }
        InterlockedExchange64(word_, static_cast<LONG64>(key & 0xFFFFFFFFu));
        return 0;
    }
    std::uint64_t key() const { return static_cast<std::uint64_t>(*word_) & 0xFFFFFFFFu; }

private:
    static bool alive(DWORD pid) {
        UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
        return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
    }
    volatile LONG64* word_;
};

// The receiver's slots: a section each, key 0.
class SectionSlotFactory : public SlotFactory {
public:
    bool create(ID3D11Device*, SharedFrameSlot& slot, std::string& error) override {
        HANDLE section =
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG64), nullptr);
        if (section == nullptr) {
            error = "CreateFileMappingW failed";
            return false;
        }
        slot.handle.reset(section);
        auto mutex = std::make_unique<SectionKeyedMutex>(section);
        slots.push_back(mutex.get());
        slot.mutex = std::move(mutex);
        return true;
    }
    std::vector<SectionKeyedMutex*> slots;
};

// The media source's opener: maps the duplicated section; records every duplicate it was given
// and whether the one before had been closed by the time the next came (handle values are
// reused lowest first, so an equal value also means it was closed).
class SectionTextureOpener : public source::TextureOpener {
public:
    std::vector<HANDLE> duplicates;
    int previous_left_open = 0;
    int fail_slot = -1;
    HRESULT failure = E_ACCESSDENIED;
    std::vector<SectionKeyedMutex*> opened;
    // Each slot also gets a texture of its own on the device (1920x1080 NV12 without bind
    // flags, which Wine makes and copies), standing in for the shared one.
    bool make_textures = false;
    // What each opened texture says of itself (GetDesc); another description stands in for a
    // texture that is not the announced one (Wine cannot make every such NV12 texture itself).
    D3D11_TEXTURE2D_DESC described = texture_description(1920, 1080, DXGI_FORMAT_NV12);

    HRESULT open(ID3D11Device* device, HANDLE duplicate, Microsoft::WRL::ComPtr<ID3D11Texture2D>& texture,
                 std::unique_ptr<pipe::SlotMutex>& mutex) override {
        const int index = static_cast<int>(duplicates.size());
        if (!duplicates.empty() && duplicates.back() != duplicate) {
            DWORD flags = 0;
            if (GetHandleInformation(duplicates.back(), &flags)) ++previous_left_open;
        }
        duplicates.push_back(duplicate);
        if (index == fail_slot) return failure;
        auto section = std::make_unique<SectionKeyedMutex>(duplicate);
        if (!section->valid()) return E_INVALIDARG;
        if (make_textures) {
            const D3D11_TEXTURE2D_DESC d = texture_description(1920, 1080, DXGI_FORMAT_NV12);
            const HRESULT hr = device->CreateTexture2D(&d, nullptr, &texture);
            if (FAILED(hr)) return hr;
            if (std::memcmp(&d, &described, sizeof d) != 0)
                texture = make_fake<FakeNv12Texture>(texture, described).Get();
        }
        opened.push_back(section.get());
        mutex = std::move(section);
        return S_OK;
    }
};

}  // namespace velmo::windows::test
