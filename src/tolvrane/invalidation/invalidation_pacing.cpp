/*
 * Limits how often each workspace's cache is refreshed. A request puts a time stamp into the
 * workspace's one-place queue; a detached thread, started when that queue is created, sleeps for
 * the pause, takes a stamp and calls the refresh function. channelsMutex_ guards both the queue
 * registry and the worker states that describe reports. It is not held during the pause, the wait
 * or the refresh, so a slow workspace does not hold up requests for the others.
 */
#include "tolvrane/invalidation/invalidation_pacing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "tolvrane/base/log.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

namespace {

// RFC 3339 in local time with the zone offset, "Z" for UTC.
std::string rfc3339Local(TimeStamp stamp) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(stamp);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(text, n);
    long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    // The sign is taken off first, as hours and minutes would otherwise both come out negative:
    // -12600 gives "-03:30".
    offset = offset < 0 ? -offset : offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

}  // namespace

InvalidationPacing::InvalidationPacing(std::chrono::milliseconds pause, Refresh refresh)
    : pause_(pause), refresh_(std::move(refresh)) {}

// One lock spans lookup and insertion, so two first callers cannot start two workers for a
// workspace. It calls noted, not noteWorker, which would lock the same non-recursive mutex again.
std::shared_ptr<InvalidationQueue> InvalidationPacing::addInvalidationChannel(
    const std::string& workspace, const std::string& user) {
    std::lock_guard lock(channelsMutex_);
    auto it = cacheInvalidationChannels_.find(workspace);
    if (it != cacheInvalidationChannels_.end()) return it->second;
    auto queue = std::make_shared<InvalidationQueue>();
    cacheInvalidationChannels_.emplace(workspace, queue);
    noted(workspace, status::Invalidation::Worker::Pausing,
          std::chrono::system_clock::now() + pause_);
    metrics::setWorkspaces(cacheInvalidationChannels_.size());
    // Workers live as long as the process, like the registry entry they serve.
    std::thread(&InvalidationPacing::runWorker, this, workspace, user, queue).detach();
    return queue;
}

// With a pause of 10 s, requests for a new workspace at 0, 1 and 2 s return true, false and false:
// the first stamp waits in the slot, and the one refresh after the pause covers all three.
bool InvalidationPacing::enqueue(const std::string& workspace, const std::string& user) {
    const auto now = std::chrono::system_clock::now();
    const bool queued = addInvalidationChannel(workspace, user)->trySend(now);
    noteAsked(workspace, user, now);
    return queued;
}

void InvalidationPacing::noteAsked(const std::string& workspace, std::string_view who,
                                   TimeStamp at) {
    std::lock_guard lock(channelsMutex_);
    status::Invalidation& state = workers_[workspace];
    state.lastAskedBy = who.empty() ? "anonymous" : status::shown(who);
    state.lastAskedAt = at;
}

std::map<std::string, std::shared_ptr<InvalidationQueue>>
InvalidationPacing::invalidationChannelsSnapshot() {
    std::lock_guard lock(channelsMutex_);
    return cacheInvalidationChannels_;
}

void InvalidationPacing::refreshEveryWorkspace(std::string_view who) {
    // Iterates over a copy because noteAsked takes channelsMutex_ itself; holding it across the
    // loop would deadlock.
    auto queues = invalidationChannelsSnapshot();
    logf("{}: updating {} cache", who, queues.size());
    for (const auto& [workspace, queue] : queues) {
        const auto now = std::chrono::system_clock::now();
        noteAsked(workspace, who, now);
        if (queue->trySend(now)) {
            logf("{}: added cache invalidation request to queue for '{}' workspace", who,
                 workspace);
        } else {
            logf(
                "{}: ignored cache invalidation request due to pending invalidation requests for "
                "'{}' workspace",
                who, workspace);
        }
    }
}

void InvalidationPacing::describe(status::Snapshot& snapshot) {
    std::lock_guard lock(channelsMutex_);
    for (const auto& [workspace, queue] : cacheInvalidationChannels_) {
        // A copy, so pending is read afresh from the queue and not kept in workers_. The queue's
        // own mutex is taken inside channelsMutex_; keep that order.
        status::Invalidation state = workers_[workspace];
        state.pending = queue->pending();
        status::workspace(snapshot, workspace).invalidation = state;
    }
}

void InvalidationPacing::noteWorker(const std::string& workspace,
                                    status::Invalidation::Worker phase, TimeStamp nextRun) {
    std::lock_guard lock(channelsMutex_);
    noted(workspace, phase, nextRun);
}

void InvalidationPacing::noted(const std::string& workspace, status::Invalidation::Worker phase,
                               TimeStamp nextRun) {
    status::Invalidation& state = workers_[workspace];
    state.worker = phase;
    state.nextRun = nextRun;
}

// std::thread copies its arguments, so the references bind to copies the thread owns, not to the
// strings of the caller that created the queue.
void InvalidationPacing::runWorker(std::string workspace, const std::string& user,
                                   const std::shared_ptr<InvalidationQueue>& queue) {
    using Worker = status::Invalidation::Worker;
    while (true) {
        noteWorker(workspace, Worker::Pausing, std::chrono::system_clock::now() + pause_);
        std::this_thread::sleep_for(pause_);
        noteWorker(workspace, Worker::Waiting, std::chrono::system_clock::now());
        // Taking the stamp before the refresh empties the slot, so a request that arrives during
        // the refresh is kept and leads to another one after the next pause.
        TimeStamp requestTime = queue->receive();
        noteWorker(workspace, Worker::Refreshing, std::chrono::system_clock::now());
        auto result = refresh_(workspace, user);
        if (!result) {
            logJoin(result.error());
            // The failed request is not put back: the worker pauses, then needs another request
            // before it tries again.
            continue;
        }
        // From the request to the end of its refresh: the pause it may have
        // waited for, then the refresh. A wall clock set back meanwhile makes
        // it look shorter, never negative.
        const std::chrono::duration<double> elapsed =
            std::max(std::chrono::system_clock::now() - requestTime, TimeStamp::duration(0));
        logf(
            "processed cache invalidation request, which has been added at {} in {:.2f}s for "
            "workspace {}",
            rfc3339Local(requestTime), elapsed.count(), workspace);
    }
}

}  // namespace tolvrane
