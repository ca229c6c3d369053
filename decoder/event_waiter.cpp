/*
 * Turns one asynchronous event request into something a thread can wait on with a deadline. begin
 * posts the request with the new object as its callback, Invoke stores the outcome under the mutex
 * and wakes the waiter, and wait copies that outcome out or gives up.
 */
#include "decoder/event_waiter.h"

#include <chrono>
#include <new>

#include "diagnostics/com_owners.h"

namespace velmo::windows {

HRESULT EventWaiter::begin(IMFMediaEventGenerator* generator, Microsoft::WRL::ComPtr<EventWaiter>& waiter) {
    waiter.Reset();
    auto* created = new (std::nothrow) EventWaiter();
    if (created == nullptr) return E_OUTOFMEMORY;
    waiter = adopt(created);  // its own first reference
    // The generator travels as the state object, which is where Invoke gets it back. On failure
    // waiter is still set, so the caller has to reset it.
    return generator->BeginGetEvent(created, generator);
}

bool EventWaiter::wait(DWORD timeout_ms, HRESULT& result, Microsoft::WRL::ComPtr<IMFMediaEvent>& event) {
    std::unique_lock lock(mutex_);
    if (!done_condition_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; }))
        return false;
    result = result_;
    event = event_;
    return true;
}

HRESULT EventWaiter::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != __uuidof(IUnknown) && riid != __uuidof(IMFAsyncCallback)) return E_NOINTERFACE;
    *object = static_cast<IMFAsyncCallback*>(this);
    AddRef();
    return S_OK;
}

ULONG EventWaiter::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

HRESULT EventWaiter::Invoke(IMFAsyncResult* async_result) {
    Microsoft::WRL::ComPtr<IUnknown> state;
    Microsoft::WRL::ComPtr<IMFMediaEventGenerator> generator;
    Microsoft::WRL::ComPtr<IMFMediaEvent> event;
    HRESULT hr = async_result->GetState(&state);
    if (SUCCEEDED(hr)) hr = state.As(&generator);
    if (SUCCEEDED(hr)) hr = generator->EndGetEvent(async_result, &event);
    {
        std::lock_guard lock(mutex_);
        // Failures are stored as well, so a waiting thread learns of them instead of running into
        // its timeout.
        result_ = hr;
        event_ = event;
        done_ = true;
    }
    done_condition_.notify_all();
    return S_OK;
}

}  // namespace velmo::windows
