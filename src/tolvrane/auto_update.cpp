/*
 * Queues a cache invalidation for each workspace at a fixed period. autoUpdate sleeps first, so
 * the first round comes one period after the start, then lets autoUpdateOnce offer the current
 * time to each queue in a snapshot. It never returns and needs a thread of its own.
 */
#include "tolvrane/auto_update.hpp"

#include <thread>

#include "tolvrane/base/log.hpp"

namespace tolvrane {

void autoUpdateOnce(InvalidationPacing& pacing) {
    auto queues = pacing.invalidationChannelsSnapshot();
    logf("auto update: updating {} cache", queues.size());
    for (const auto& [workspace, queue] : queues) {
        // A queue that refuses is only logged, and the next round offers it a new request.
        if (queue->trySend(std::chrono::system_clock::now())) {
            logf("auto update: added cache invalidation request to queue for '{}' workspace",
                 workspace);
        } else {
            logf("auto update: ignored cache invalidation request due to pending invalidation "
                 "requests for '{}' workspace",
                 workspace);
        }
    }
}

void autoUpdate(InvalidationPacing& pacing, std::string durationText, std::chrono::nanoseconds period) {
    logJoin(durationText, "auto update enabled");
    while (true) {
        std::this_thread::sleep_for(period);
        autoUpdateOnce(pacing);
    }
}

}  // namespace tolvrane
