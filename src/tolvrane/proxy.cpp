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
    if (!config_.cluster.redis) return;
    cluster::ClusterEvents events;
    events.invalidation = [this](const cluster::InvalidationMessage& message) {
        acceptGroupInvalidation(message);
    };
    events.reconnected = [this] { pacing_.refreshEveryWorkspace("cluster"); };
    cluster_ = std::make_unique<cluster::Cluster>(*config_.cluster.redis, cluster::makeInstanceId(),
                                                  std::move(events));
}

void Proxy::startAutoUpdate() {
    const auto period = config_.cache.autoUpdatePeriod.value_or(std::chrono::nanoseconds(0));
    if (period.count() <= 0) return;
    std::thread(autoUpdate, std::ref(pacing_), config_.cache.autoUpdateDuration, period).detach();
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
    return http::serve(*this, std::move(front));
}

http::Backend::Invalidation Proxy::invalidate(const std::string& workspace,
                                              const std::string& user) {
    const bool queued = pacing_.enqueue(workspace, user);
    // Each instance paces on its own: a full queue here says nothing of the others'.
    if (cluster_) cluster_->publishInvalidation(workspace, user);
    return queued ? Invalidation::Queued : Invalidation::Pending;
}

void Proxy::acceptGroupInvalidation(const cluster::InvalidationMessage& message) {
    if (!isSafeWorkspaceName(message.workspace)) {
        metrics::countClusterDropped(metrics::ClusterDrop::Invalid);
        logf("cluster: ignored cache invalidation request from instance {}: invalid workspace name",
             message.instance);
        return;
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

void Proxy::describe(status::Snapshot& snapshot) {
    store_.describe(snapshot);
    pacing_.describe(snapshot);
    notifications_.describe(snapshot);
    if (cluster_) snapshot.instance.group = cluster_->describe();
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
    auto refreshed = store_.refresh(workspace, user);
    if (!refreshed) return std::unexpected(refreshed.error());
    if (!refreshed->changed) {
        logLine("skipping 'updated' notifications since nothing changed");
    } else if (shouldNotify(workspace, refreshed->digest)) {
        notifications_.NotifyOnUpdate(workspace, user);
    }
    logf("cached new contentserver export from kest for workspace {}", workspace);
    return {};
}

}  // namespace tolvrane
