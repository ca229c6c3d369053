// The three-slot texture ring's decisions, over a two-call keyed-mutex interface (acquire with
// a key and a time-out, release with a key) so that they run the same against IDXGIKeyedMutex
// and against a test double. The producer never waits; the consumer waits at most 5 ms.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "pipe/frame_pipe_protocol.h"

namespace velmo::pipe {

class SlotMutex {
public:
    virtual ~SlotMutex() = default;
    // HRESULTs of IDXGIKeyedMutex::AcquireSync and ReleaseSync.
    virtual std::int32_t acquire(std::uint64_t key, std::uint32_t timeout_ms) = 0;
    virtual std::int32_t release(std::uint64_t key) = 0;
};

using SlotRing = std::array<SlotMutex*, kSlotCount>;  // null for a slot without a texture

// Hands a slot back to the producer: acquire with key 1 and no wait, and only if that holds,
// release with key 0. True when it was returned.
bool return_slot(SlotMutex* slot);

// P2: at most three tries, round robin from next_slot, key 0, no wait. The slot, now held by
// the producer, or nothing (the frame is dropped).
std::optional<std::uint32_t> choose_slot(std::atomic<std::uint32_t>& next_slot, const SlotRing& ring);

// P3: the key the producer releases with after its copy: 1 (readable) on success, 0 otherwise.
constexpr std::uint64_t release_key_after_copy(bool copy_succeeded) {
    return copy_succeeded ? kConsumerKey : kProducerKey;
}

// P5: the one-entry mailbox of frame notices (the caller holds the frame mutex).
struct FrameMailbox {
    std::optional<FramePipeFrameReady> pending;

    // Leaves the new notice. An unsent one is replaced: counted as dropped, and its slot
    // returned to the producer when it differs from the new one. True when a notice was dropped.
    bool post(const FramePipeFrameReady& notice, const SlotRing& ring);
    // The notice to send, if any; the mailbox is empty afterwards.
    std::optional<FramePipeFrameReady> take();
};

// At the end of a conversation: forget the unsent notice first (it names a slot about to be
// reclaimed), then return every slot, so the next client finds all of them at key 0.
void reclaim_at_conversation_end(FrameMailbox& mailbox, const SlotRing& ring);

// The client's drain of one read burst: the newest valid notice wins; an earlier notice of the
// burst that named a different slot has its slot returned; malformed messages are ignored.
class ClientDrain {
public:
    explicit ClientDrain(const SlotRing& ring) : ring_(ring) {}
    void add(std::span<const std::uint8_t> message);
    std::optional<std::uint32_t> newest() const { return newest_; }

private:
    const SlotRing& ring_;
    std::optional<std::uint32_t> newest_;
};

// The client's take of the newest slot: key 1 within 5 ms; only S_OK holds it.
inline constexpr std::uint32_t kConsumerAcquireTimeoutMs = 5;
bool acquire_for_reading(SlotMutex* slot);

}  // namespace velmo::pipe
