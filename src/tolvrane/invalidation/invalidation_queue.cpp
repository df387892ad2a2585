/*
 * Passes time stamps to a receiver under one mutex through two places: handedOver_ for a receiver
 * already blocked, slot_ for one that comes later.
 */
#include "tolvrane/invalidation/invalidation_queue.hpp"

namespace tolvrane {

bool InvalidationQueue::trySend(TimeStamp stamp) {
    std::lock_guard lock(mutex_);
    if (waiting_ > 0 && !handedOver_) {
        handedOver_ = stamp;
        // Lowered here, not by the woken receiver, so a second send that comes before the lone
        // receiver runs goes to the slot.
        --waiting_;
        ready_.notify_one();
        return true;
    }
    if (slot_) return false;
    slot_ = stamp;
    return true;
}

TimeStamp InvalidationQueue::receive() {
    std::unique_lock lock(mutex_);
    if (slot_) {
        TimeStamp stamp = *slot_;
        slot_.reset();
        return stamp;
    }
    ++waiting_;
    ready_.wait(lock, [this] { return handedOver_.has_value(); });
    TimeStamp stamp = *handedOver_;
    handedOver_.reset();
    return stamp;
}

bool InvalidationQueue::receiverWaiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

bool InvalidationQueue::pending() {
    std::lock_guard lock(mutex_);
    return slot_.has_value();
}

}  // namespace tolvrane
