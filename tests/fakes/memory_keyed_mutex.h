// A keyed mutex in memory (one process) with real key semantics: acquire succeeds only for the current key
// while nobody holds it; otherwise it answers WAIT_TIMEOUT (0x102) at once, or WAIT_ABANDONED
// (0x80) when scripted. Records every call.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pipe/slot_protocol.h"

namespace velmo::pipe::test {

class MemoryKeyedMutex : public SlotMutex {
public:
    std::uint64_t key = kProducerKey;
    bool held = false;
    bool abandoned = false;            // the next acquire answers 0x80 (a holder died)
    std::int32_t release_failure = 0;  // the next release answers it and the mutex stays held
    struct Call {
        std::string what;  // "acquire" or "release"
        std::uint64_t key;
        std::uint32_t timeout_ms;
        std::int32_t result;
    };
    std::vector<Call> calls;

    std::int32_t acquire(std::uint64_t wanted, std::uint32_t timeout_ms) override {
        std::lock_guard lock(mutex_);
        std::int32_t result = 0x102;
        if (abandoned) {
            abandoned = false;
            result = 0x80;
        } else if (!held && key == wanted) {
            held = true;
            result = 0;
        }
        calls.push_back({"acquire", wanted, timeout_ms, result});
        return result;
    }
    std::int32_t release(std::uint64_t next) override {
        std::lock_guard lock(mutex_);
        std::int32_t result = static_cast<std::int32_t>(0x887A0001);  // DXGI_ERROR_INVALID_CALL
        if (release_failure != 0) {
            result = release_failure;
            release_failure = 0;
        } else if (held) {
            held = false;
            key = next;
            result = 0;
        }
        calls.push_back({"release", next, 0, result});
        return result;
    }
    // Thread-safe reads for tests that share a ring with another thread.
    std::uint64_t current_key() {
        std::lock_guard lock(mutex_);
        return key;
    }
    std::size_t releases() const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.what == "release";
        return n;
    }

private:
    std::mutex mutex_;  // the protocol's threads may meet on one slot
};

}  // namespace velmo::pipe::test
