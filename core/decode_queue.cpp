/*
 * Hands access units from push to pop under one mutex and lets each run of units start only at a
 * keyframe. While waiting_for_idr_ is set the queue is empty, because each path that sets it also
 * discards, and only a keyframe clears it. After close, pop returns false until reopen.
 */
#include "core/decode_queue.h"

namespace velmo::core {

DecodeQueue::DecodeQueue(std::size_t item_capacity, std::size_t byte_capacity)
    : item_capacity_(item_capacity), byte_capacity_(byte_capacity) {}

// The caller holds mutex_. Units already queued count as flushed; a refused one counts as dropped
// instead.
void DecodeQueue::discard_locked() {
    flushed_ += units_.size();
    units_.clear();
    bytes_ = 0;
}

PushResult DecodeQueue::push(AccessUnit unit) {
    // Taken before the move below, which leaves the payload empty.
    const std::size_t size = unit.payload.size();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return PushResult::closed;
        if (item_capacity_ == 0 || size > byte_capacity_) {
            discard_locked();
            waiting_for_idr_ = true;
            ++dropped_;
            return PushResult::oversized;
        }
        if (!waiting_for_idr_) {
            // bytes_ never exceeds byte_capacity_, so the subtraction cannot wrap.
            if (units_.size() < item_capacity_ && size <= byte_capacity_ - bytes_) {
                units_.push_back(std::move(unit));
                bytes_ += size;
                ++pushed_;
                not_empty_.notify_one();
                return PushResult::queued;
            }
            // Full: the decoder has fallen behind. Start afresh rather than add delay.
            discard_locked();
            // With a capacity of four items, a fifth non-keyframe flushes four and drops one; a
            // keyframe is kept and returns resumed_at_idr.
            if (!unit.keyframe) {
                ++dropped_;
                waiting_for_idr_ = true;
                return PushResult::overflow;
            }
        } else if (!unit.keyframe) {
            ++dropped_;
            return PushResult::dropped_waiting_for_idr;
        }
        // The queue is empty here and the unit passed the capacity test, so it fits.
        waiting_for_idr_ = false;
        units_.push_back(std::move(unit));
        bytes_ += size;
        ++pushed_;
        not_empty_.notify_one();
    }
    return PushResult::resumed_at_idr;
}

bool DecodeQueue::pop(AccessUnit& unit) {
    std::unique_lock lock(mutex_);
    ++consumers_waiting_;
    // The predicate sends a consumer woken by a discard back to sleep. Waiting releases mutex_,
    // which is when consumers_waiting can see the count.
    not_empty_.wait(lock, [this] { return closed_ || !units_.empty(); });
    --consumers_waiting_;
    if (units_.empty()) return false;
    unit = std::move(units_.front());
    units_.pop_front();
    bytes_ -= unit.payload.size();
    return true;
}

void DecodeQueue::discard_until_idr() {
    std::lock_guard lock(mutex_);
    discard_locked();
    waiting_for_idr_ = true;
    not_empty_.notify_all();
}

void DecodeQueue::reopen() {
    std::lock_guard lock(mutex_);
    discard_locked();
    waiting_for_idr_ = true;
    closed_ = false;
    not_empty_.notify_all();
}

void DecodeQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    discard_locked();
    not_empty_.notify_all();
}

DecodeQueueStats DecodeQueue::stats() const {
    std::lock_guard lock(mutex_);
    return DecodeQueueStats{pushed_, dropped_, flushed_, units_.size(), bytes_, waiting_for_idr_};
}

std::size_t DecodeQueue::consumers_waiting() const {
    std::lock_guard lock(mutex_);
    return consumers_waiting_;
}

}  // namespace velmo::core
