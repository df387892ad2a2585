/*
 * Runs timed refresh rounds on a thread steered by a period and a stop flag, both guarded by one
 * mutex. The setter and the destructor change them and then notify; the loop checks them again
 * after each wake-up, so a spurious one does no harm.
 */
#include "tolvrane/invalidation/auto_update.hpp"

#include "tolvrane/base/log.hpp"

namespace tolvrane {

AutoUpdate::AutoUpdate(InvalidationPacing& pacing, std::function<void()> beforeEach)
    : pacing_(pacing), beforeEach_(std::move(beforeEach)) {}

AutoUpdate::~AutoUpdate() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_one();
    // Joined with the mutex released, since run() needs it to see stop_; a round in progress
    // finishes first.
    if (thread_.joinable()) thread_.join();
}

void AutoUpdate::setPeriod(const std::string& durationText, std::chrono::nanoseconds period) {
    {
        std::lock_guard lock(mutex_);
        if (period == period_) return;
        period_ = period;
        if (period.count() > 0 && !thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_one();
    if (period.count() > 0) {
        logJoin(durationText, "auto update enabled");
    } else {
        logLine("auto update disabled");
    }
}

void AutoUpdate::run() {
    std::unique_lock lock(mutex_);
    auto last = std::chrono::steady_clock::now();
    while (!stop_) {
        if (period_.count() <= 0) {
            changed_.wait(lock);
            // Turned on again: a whole period from now.
            last = std::chrono::steady_clock::now();
            continue;
        }
        // Recomputed on each pass: 30 s after the last round, a period cut from 60 s to 10 s is
        // already due.
        const auto due = last + period_;
        if (std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        last = std::chrono::steady_clock::now();
        // Unlocked during the round, so setPeriod() need not wait for it to end.
        lock.unlock();
        if (beforeEach_) beforeEach_();
        pacing_.refreshEveryWorkspace("auto update");
        lock.lock();
    }
}

}  // namespace tolvrane
