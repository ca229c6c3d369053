// A D3D11 keyed mutex as the slot protocol sees it (both ends of the frame pipe).
#pragma once

#include <dxgi.h>
#include <wrl/client.h>

#include "pipe/slot_protocol.h"

namespace velmo::windows {

class KeyedMutexSlot : public pipe::SlotMutex {
public:
    explicit KeyedMutexSlot(Microsoft::WRL::ComPtr<IDXGIKeyedMutex> mutex) : mutex_(std::move(mutex)) {}
    std::int32_t acquire(std::uint64_t key, std::uint32_t timeout_ms) override {
        return mutex_->AcquireSync(key, timeout_ms);
    }
    std::int32_t release(std::uint64_t key) override { return mutex_->ReleaseSync(key); }

private:
    Microsoft::WRL::ComPtr<IDXGIKeyedMutex> mutex_;
};

}  // namespace velmo::windows
