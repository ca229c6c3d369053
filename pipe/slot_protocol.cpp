/*
 * Moves texture slots between producer and consumer by acquiring a keyed mutex with one key and
 * releasing it with the other. A slot is touched only after classify_acquire reports it as
 * acquired. The mailbox and the client drain both keep just the newest notice and give the slot of
 * a replaced one back through return_slot.
 */
#include "pipe/slot_protocol.h"

namespace velmo::pipe {

bool return_slot(SlotMutex* slot) {
    if (slot == nullptr) return false;
    if (classify_acquire(slot->acquire(kConsumerKey, 0)) != AcquireResult::acquired) return false;
    slot->release(kProducerKey);
    return true;
}

std::optional<std::uint32_t> choose_slot(std::atomic<std::uint32_t>& next_slot, const SlotRing& ring) {
    for (std::uint32_t attempt = 0; attempt < kSlotCount; ++attempt) {
        // The counter moves on even when a try fails: from 4 the candidates are 1, 2 and 0.
        const std::uint32_t candidate = next_slot.fetch_add(1) % kSlotCount;
        SlotMutex* slot = ring[candidate];
        if (slot != nullptr && classify_acquire(slot->acquire(kProducerKey, 0)) == AcquireResult::acquired) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool FrameMailbox::post(const FramePipeFrameReady& notice, const SlotRing& ring) {
    bool dropped = false;
    if (pending) {
        dropped = true;
        // When both notices name the same slot, returning it would take away the frame the new
        // notice announces.
        if (pending->slot < kSlotCount && pending->slot != notice.slot) return_slot(ring[pending->slot]);
    }
    pending = notice;
    return dropped;
}

std::optional<FramePipeFrameReady> FrameMailbox::take() {
    std::optional<FramePipeFrameReady> out = pending;
    pending.reset();
    return out;
}

void reclaim_at_conversation_end(FrameMailbox& mailbox, const SlotRing& ring) {
    mailbox.pending.reset();
    for (SlotMutex* slot : ring) return_slot(slot);
}

void ClientDrain::add(std::span<const std::uint8_t> message) {
    const auto notice = decode_frame_ready(message);
    if (!notice) return;
    if (newest_ && *newest_ != notice->slot) return_slot(ring_[*newest_]);
    newest_ = notice->slot;
}

bool acquire_for_reading(SlotMutex* slot) {
    return slot != nullptr && classify_acquire(slot->acquire(kConsumerKey, kConsumerAcquireTimeoutMs)) ==
                                  AcquireResult::acquired;
}

}  // namespace velmo::pipe
