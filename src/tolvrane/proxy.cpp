#include "tolvrane/proxy.hpp"

#include <fmt/format.h>

#include <ctime>
#include <thread>

#include "tolvrane/base/log.hpp"
#include "tolvrane/http/server.hpp"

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
    offset = offset < 0 ? -offset : offset;
    return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

}  // namespace

Proxy::Proxy(tolvrane::Config config, std::string apiKey, Timings timings)
    : config_(std::move(config)), apiKey_(std::move(apiKey)), timings_(timings) {}

std::expected<void, std::string> Proxy::Run() {
    addInvalidationChannel("live", "cron");
    return http::serve(*this);
}

std::shared_ptr<InvalidationQueue> Proxy::addInvalidationChannel(const std::string& workspace,
                                                                 const std::string& user) {
    std::lock_guard lock(channelsMutex_);
    auto it = cacheInvalidationChannels_.find(workspace);
    if (it != cacheInvalidationChannels_.end()) return it->second;
    auto queue = std::make_shared<InvalidationQueue>();
    cacheInvalidationChannels_.emplace(workspace, queue);
    // Workers live as long as the process, like the registry entry they serve.
    std::thread(&Proxy::runWorker, this, workspace, user, queue).detach();
    return queue;
}

std::map<std::string, std::shared_ptr<InvalidationQueue>> Proxy::invalidationChannelsSnapshot() {
    std::lock_guard lock(channelsMutex_);
    return cacheInvalidationChannels_;
}

void Proxy::runWorker(std::string workspace, std::string user,
                      std::shared_ptr<InvalidationQueue> queue) {
    while (true) {
        std::this_thread::sleep_for(timings_.workerPause);
        TimeStamp requestTime = queue->receive();
        auto result = cacheKestContentServerExport(workspace, user);
        if (!result) {
            logJoin(result.error());
            continue;
        }
        std::chrono::duration<double> elapsed =
            std::chrono::system_clock::now() - (requestTime + timings_.workerPause);
        logf("processed cache invalidation request, which has been added at {} in {:.2f}s for "
             "workspace {}",
             rfc3339Local(requestTime), elapsed.count(), workspace);
    }
}

void autoUpdateOnce(Proxy& proxy) {
    auto queues = proxy.invalidationChannelsSnapshot();
    logf("auto update: updating {} cache", queues.size());
    for (const auto& [workspace, queue] : queues) {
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

void autoUpdate(Proxy& proxy, std::string durationText, std::chrono::nanoseconds period) {
    logJoin(durationText, "auto update enabled");
    while (true) {
        std::this_thread::sleep_for(period);
        autoUpdateOnce(proxy);
    }
}

}  // namespace tolvrane
