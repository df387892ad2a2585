#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tolvrane/invalidation/invalidation_queue.hpp"
#include "tolvrane/ops/status.hpp"

namespace tolvrane {

// One invalidation queue and one worker per workspace: the worker pauses,
// waits for a time stamp, then refreshes the workspace, so that invalidations
// arriving in a burst cost one refresh each pause.
class InvalidationPacing {
  public:
    using Refresh = std::function<std::expected<void, std::string>(const std::string& workspace,
                                                                   const std::string& user)>;

    InvalidationPacing(std::chrono::milliseconds pause, Refresh refresh);
    InvalidationPacing(const InvalidationPacing&) = delete;
    InvalidationPacing& operator=(const InvalidationPacing&) = delete;

    // The workspace's invalidation queue, created with its worker on first use;
    // the worker refreshes on behalf of the user given then.
    std::shared_ptr<InvalidationQueue> addInvalidationChannel(const std::string& workspace,
                                                              const std::string& user);
    // Puts the time stamp of now into the workspace's queue; false when it was full.
    bool enqueue(const std::string& workspace, const std::string& user);
    // A copy of the registry, for sending outside the lock.
    std::map<std::string, std::shared_ptr<InvalidationQueue>> invalidationChannelsSnapshot();
    // Sends a time stamp to every known workspace; the log lines start with who asks.
    void refreshEveryWorkspace(std::string_view who);
    // Adds each workspace's queue and what its worker does to the status.
    void describe(status::Snapshot& snapshot);

  private:
    void runWorker(std::string workspace, const std::string& user,
                   const std::shared_ptr<InvalidationQueue>& queue);
    void noteWorker(const std::string& workspace, status::Invalidation::Worker phase,
                    TimeStamp nextRun);
    void noteAsked(const std::string& workspace, std::string_view who, TimeStamp at);
    void noted(const std::string& workspace, status::Invalidation::Worker phase,
               TimeStamp nextRun);  // under channelsMutex_

    const std::chrono::milliseconds pause_;
    const Refresh refresh_;
    std::mutex channelsMutex_;
    std::map<std::string, std::shared_ptr<InvalidationQueue>> cacheInvalidationChannels_;
    std::map<std::string, status::Invalidation> workers_;  // what each worker does now
};

}  // namespace tolvrane
