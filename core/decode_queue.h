// Bounded FIFO between the connection thread (producer) and the decoder thread (consumer).
// Overload costs frames, not delay: a full queue is discarded and restarts at the next IDR.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/access_unit.h"

namespace velmo::core {

enum class PushResult : std::uint8_t {
    queued = 0,
    resumed_at_idr = 1,           // a keyframe ended a wait for an IDR and was appended
    dropped_waiting_for_idr = 2,  // not a keyframe while waiting for one; refused
    overflow = 3,                 // queue was full: discarded, unit refused, waiting for an IDR
    oversized = 4,                // unit alone exceeds the byte capacity: emptied, waiting for an IDR
    closed = 5,
};

struct DecodeQueueStats {
    std::uint64_t pushed = 0;   // units accepted
    std::uint64_t dropped = 0;  // units refused
    std::uint64_t flushed = 0;  // units discarded from the queue by a reset, overflow or close
    std::uint64_t items = 0;
    std::uint64_t bytes = 0;
    bool waiting_for_idr = false;
};

class DecodeQueue {
public:
    // byte_capacity counts payload bytes. The session uses 4 items and 32 MiB.
    DecodeQueue(std::size_t item_capacity, std::size_t byte_capacity);

    DecodeQueue(const DecodeQueue&) = delete;
    DecodeQueue& operator=(const DecodeQueue&) = delete;

    PushResult push(AccessUnit unit);

    // Blocks until a unit is available (true, oldest first) or the queue is closed and empty (false).
    bool pop(AccessUnit& unit);

    // Discards everything and waits for the next IDR; wakes every waiter.
    void discard_until_idr();
    // As discard_until_idr, and accepts pushes again after close.
    void reopen();
    // Refuses further pushes, discards everything and wakes every waiter.
    void close();

    DecodeQueueStats stats() const;
    // How many pop callers are blocked right now (lets a test wait for that state).
    std::size_t consumers_waiting() const;

private:
    void discard_locked();

    const std::size_t item_capacity_;
    const std::size_t byte_capacity_;
    mutable std::mutex mutex_;
    std::condition_variable not_empty_;  // with mutex_
    std::deque<AccessUnit> units_;       // guarded by mutex_
    std::size_t bytes_ = 0;              // guarded by mutex_
    bool waiting_for_idr_ = true;        // guarded by mutex_
    bool closed_ = false;                // guarded by mutex_
    std::uint64_t pushed_ = 0;           // guarded by mutex_
    std::uint64_t dropped_ = 0;          // guarded by mutex_
    std::uint64_t flushed_ = 0;          // guarded by mutex_
    std::size_t consumers_waiting_ = 0;  // guarded by mutex_
};

}  // namespace velmo::core
