#include "tolvrane/proxy.hpp"

#include <thread>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/workspace.hpp"
#include "tolvrane/cache/file_names.hpp"
#include "tolvrane/http/front/server.hpp"
#include "tolvrane/invalidation/auto_update.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

Proxy::Proxy(tolvrane::Config config, std::string apiKey, Timings timings)
    : config_(std::move(config)),
      apiKey_(std::move(apiKey)),
      timings_(timings),
      store_(config_.cache.directory, std::string(config_.kest.url.buffer()),
             config_.cache.compress),
      notifications_(config_.channels, config_.callbacks.notifyOnUpdateHooks),
      pacing_(timings_.workerPause, [this](const std::string& workspace, const std::string& user) {
          return cacheKestContentServerExport(workspace, user);
      }) {
    if (config_.cluster.redis) joinGroup();
}

void Proxy::joinGroup() {
    cluster::ClusterEvents events;
    events.invalidation = [this](const cluster::InvalidationMessage& message) {
        acceptGroupInvalidation(message);
    };
    events.reconnected = [this] {
        sweepAll(Sweep::CatchUp);
        pacing_.refreshEveryWorkspace("cluster");
    };
    events.stamped = [this](const std::string& workspace, uint64_t stamp) {
        needs_->heard(workspace, stamp);
    };
    events.version = [this](const cluster::VersionAnnouncement& version) {
        downloads_->heard(version);
    };
    events.linkChanged = [this](bool up) { downloads_->linkChanged(up); };
    cluster_ = std::make_unique<cluster::Cluster>(*config_.cluster.redis, cluster::makeInstanceId(),
                                                  std::move(events));
    board_ = std::make_unique<cluster::VersionBoard>(*cluster_, timings_.leaseLife);
    needs_ = std::make_unique<RefreshNeeds>(
        *cluster_, *board_, config_.cache.autoUpdatePeriod.value_or(std::chrono::nanoseconds(0)));
    downloads_ = std::make_unique<GroupDownloads>(
        store_, *cluster_, *board_, config_.cluster.advertise,
        [this](const std::string& workspace, const std::string& user, const Refreshed& refreshed,
               const std::string& source) { finishRefresh(workspace, user, refreshed, source); });
}

void Proxy::sweepAll(Sweep kind) {
    for (const auto& [workspace, queue] : pacing_.invalidationChannelsSnapshot())
        needs_->sweep(workspace, kind);
}

std::expected<void, std::string> Proxy::openAccessLog() {
    auto opened = accessLog_.configure(config_.log.access, config_.log.accessJson
                                                               ? AccessLog::Format::Json
                                                               : AccessLog::Format::Combined);
    if (!opened) return std::unexpected("log.access: " + opened.error());
    return {};
}

void Proxy::startAutoUpdate() {
    const auto period = config_.cache.autoUpdatePeriod.value_or(std::chrono::nanoseconds(0));
    if (period.count() <= 0) return;
    std::function<void()> beforeEach;
    if (needs_) beforeEach = [this] { sweepAll(Sweep::AutoUpdate); };
    std::thread(autoUpdate, std::ref(pacing_), config_.cache.autoUpdateDuration, period,
                std::move(beforeEach))
        .detach();
}

std::expected<void, std::string> Proxy::Run() {
    pacing_.addInvalidationChannel("live", "cron");
    // Exports cached by an earlier run get their digests (for ETag) and variants beside the
    // serving.
    std::thread([this] { store_.adoptCachedExports(); }).detach();
    if (cluster_) cluster_->start();
    http::FrontSettings front;
    front.address = config_.proxy.address;
    front.listen = config_.proxy.listen;
    front.metricsAddress = config_.metrics.address;
    front.metricsListen = config_.metrics.listen;
    front.upstreamUrl = std::string(config_.kest.url.buffer());
    front.apiKey = apiKey_;
    front.compress = config_.cache.compress;
    // Checked at the start: the process ends on a duration that is none.
    front.shutdownTimeout = config_.proxy.shutdownTimeout.value_or(std::chrono::seconds(30));
    front.readHeaderTimeout = config_.proxy.readHeaderTimeout.value_or(std::chrono::nanoseconds(0));
    front.upstreamIdleTimeout = timings_.upstreamIdleTimeout;
    front.eventStreamQuiet = timings_.eventStreamQuiet;
    front.accessLog = &accessLog_;
    return http::serve(*this, std::move(front));
}

http::Backend::Invalidation Proxy::invalidate(const std::string& workspace,
                                              const std::string& user) {
    // Handed to the publisher first: a worker that takes the request at once
    // then waits for its stamp, which the others get too.
    if (cluster_) {
        needs_->answered(workspace);
        cluster_->publishInvalidation(workspace, user);
    }
    // Each instance paces on its own: a full queue here says nothing of the others'.
    const bool queued = pacing_.enqueue(workspace, user);
    return queued ? Invalidation::Queued : Invalidation::Pending;
}

void Proxy::acceptGroupInvalidation(const cluster::InvalidationMessage& message) {
    if (!isSafeWorkspaceName(message.workspace)) {
        metrics::countClusterDropped(metrics::ClusterDrop::Invalid);
        logf("cluster: ignored cache invalidation request from instance {}: invalid workspace name",
             message.instance);
        return;
    }
    // Sent by a version without stamps: a catch-up that the group shares.
    if (message.stamp != 0) {
        needs_->heard(message.workspace, message.stamp);
    } else {
        needs_->sweep(message.workspace, Sweep::CatchUp);
    }
    if (pacing_.enqueue(message.workspace, message.user)) {
        logf("cluster: added cache invalidation request from instance {} to queue for workspace {}",
             message.instance, message.workspace);
        return;
    }
    metrics::countClusterDropped(metrics::ClusterDrop::QueueFull);
    logf(
        "cluster: ignored cache invalidation request from instance {} due to pending invalidation "
        "requests for "
        "workspace {}",
        message.instance, message.workspace);
}

bool Proxy::shouldNotify(const std::string& workspace, const std::string& digest) {
    if (!cluster_) return true;
    auto claimed = cluster_->claimNotification(workspace, digest);
    if (!claimed) {
        // A duplicate notification is better than a missed one.
        logf(
            "cluster: cannot ask redis whether another instance notified for workspace {}: {}; "
            "notifying",
            workspace, claimed.error());
        return true;
    }
    if (!*claimed) {
        metrics::countNotificationLeftToOther();
        logf("skipping 'updated' notifications since another instance notified for workspace {}",
             workspace);
    }
    return *claimed;
}

void Proxy::beforeExit() {
    store_.abandonDownloads();
    // The group takes over now rather than when the lease would have ended.
    if (downloads_) downloads_->releaseLeases();
    accessLog_.flush(std::chrono::seconds(1));
}

void Proxy::describe(status::Snapshot& snapshot) {
    store_.describe(snapshot);
    pacing_.describe(snapshot);
    notifications_.describe(snapshot);
    if (cluster_) snapshot.instance.group = cluster_->describe();
    if (downloads_) downloads_->describe(snapshot);
}

std::string Proxy::exportFilename(std::string_view workspace) const {
    return store_.getCacheFilename(workspace);
}

std::optional<http::ExportVersionFiles> Proxy::exportVersion(std::string_view workspace) const {
    auto version = store_.version(workspace);
    if (!version) return std::nullopt;
    const std::string filename = store_.getCacheFilename(workspace);
    http::ExportVersionFiles files{version->file, version->digest, {}, {}};
    if (version->variants.gzip)
        files.gzipFile = variantFilename(filename, version->digest, ContentCoding::Gzip);
    if (version->variants.zstd)
        files.zstdFile = variantFilename(filename, version->digest, ContentCoding::Zstd);
    return files;
}

std::expected<void, std::string> Proxy::cacheKestContentServerExport(const std::string& workspace,
                                                                     const std::string& user) {
    if (downloads_) {
        auto need = needs_->take(workspace);
        // Redis cannot be asked: the refresh is this instance's alone.
        if (!need) return downloads_->downloadAlone(workspace, user);
        return downloads_->refresh(workspace, user, *need);
    }
    auto refreshed = store_.refresh(workspace, user);
    if (!refreshed) return std::unexpected(refreshed.error());
    finishRefresh(workspace, user, *refreshed, "kest");
    return {};
}

std::expected<void, std::string> Proxy::fetchFirst(const std::string& workspace,
                                                   const std::string& user) {
    // Any version the group has will do.
    if (downloads_) return downloads_->refresh(workspace, user, 0);
    return cacheKestContentServerExport(workspace, user);
}

void Proxy::finishRefresh(const std::string& workspace, const std::string& user,
                          const Refreshed& refreshed, const std::string& source) {
    if (!refreshed.changed) {
        logLine("skipping 'updated' notifications since nothing changed");
    } else if (shouldNotify(workspace, refreshed.digest)) {
        notifications_.NotifyOnUpdate(workspace, user);
    }
    logf("cached new contentserver export from {} for workspace {}", source, workspace);
}

}  // namespace tolvrane
