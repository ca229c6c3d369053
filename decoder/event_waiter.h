// One outstanding BeginGetEvent on a transform's event queue that can be waited on with a
// deadline (IMFMediaEventGenerator::GetEvent cannot time out). The waiter is reference-counted
// and holds no reference to the generator (passed as the request's state), so a request still
// pending when the transform is shut down (its callback then never comes) costs only the
// waiter itself.
#pragma once

#include <mfobjects.h>
#include <wrl/client.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velmo::windows {

class EventWaiter : public IMFAsyncCallback {
public:
    // Starts a request; S_OK or the failure of BeginGetEvent.
    static HRESULT begin(IMFMediaEventGenerator* generator, Microsoft::WRL::ComPtr<EventWaiter>& waiter);

    // Waits up to timeout_ms for the request. True when it completed: result and event are
    // its outcome (EndGetEvent's result and event).
    bool wait(DWORD timeout_ms, HRESULT& result, Microsoft::WRL::ComPtr<IMFMediaEvent>& event);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(IMFAsyncResult* result) override;

private:
    EventWaiter() = default;
    virtual ~EventWaiter() = default;

    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::condition_variable done_condition_;       // with mutex_
    bool done_ = false;                            // guarded by mutex_
    HRESULT result_ = S_OK;                        // guarded by mutex_
    Microsoft::WRL::ComPtr<IMFMediaEvent> event_;  // guarded by mutex_
};

}  // namespace velmo::windows
