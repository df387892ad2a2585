#include "tolvrane/proxy.hpp"

#include <openssl/crypto.h>

#include <thread>

#include "tolvrane/base/log.hpp"
#include "tolvrane/http/front/server.hpp"
#include "tolvrane/ops/metrics.hpp"
#include "tolvrane/workspace.hpp"

namespace tolvrane {

namespace {

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Proxy::Proxy(tolvrane::Config config, std::string apiKey, Timings timings)
    : config_(std::move(config)),
      apiKey_(std::move(apiKey)),
      timings_(timings),
      store_(config_.cache.directory, std::string(config_.kest.url.buffer()), config_.cache.compress),
      notifications_(config_.channels, config_.callbacks.notifyOnUpdateHooks),
      pacing_(timings_.workerPause, [this](const std::string& workspace, const std::string& user) {
          return cacheKestContentServerExport(workspace, user);
      }) {
    if (!config_.cluster.redis) return;
    cluster::ClusterEvents events;
    events.invalidation = [this](const cluster::InvalidationMessage& message) { acceptGroupInvalidation(message); };
    events.reconnected = [this] { pacing_.refreshEveryWorkspace("cluster"); };
    cluster_ = std::make_unique<cluster::Cluster>(*config_.cluster.redis, cluster::makeInstanceId(), std::move(events));
}

std::expected<void, std::string> Proxy::Run() {
    pacing_.addInvalidationChannel("live", "cron");
    // Exports cached by an earlier run get their digests (for ETag) and variants beside the serving.
    std::thread([this] { store_.adoptCachedExports(); }).detach();
    if (cluster_) cluster_->start();
    return http::serve(*this);
}

Reply Proxy::invalidateCache(const RequestInfo& request) {
    Reply reply = answerInvalidation(request);
    metrics::countInvalidation(reply.status);
    return reply;
}

Reply Proxy::answerInvalidation(const RequestInfo& request) {
    if (request.method != "DELETE") {
        return {405, "cached contentserver export: invalidate cache failed - method not allowed"};
    }
    if (!constantTimeEquals(request.authorization, apiKey_)) {
        return {401, "cached contentserver export: invalidate cache failed - authorization required"};
    }
    logf("{}\tcache invalidation request", request.target);
    std::string workspace = getRequestedWorkspace(request.query);
    if (!isSafeWorkspaceName(workspace)) {
        return {400, "cached contentserver export: invalidate cache failed - invalid workspace name"};
    }
    const std::string user(request.user);
    const bool queued = pacing_.enqueue(workspace, user);
    // Each instance paces on its own: a full queue here says nothing of the others'.
    if (cluster_) cluster_->publishInvalidation(workspace, user);
    if (queued) {
        logf("added cache invalidation request to queue for workspace {}", workspace);
        return {200, {}};
    }
    logf("ignored cache invalidation request due to pending invalidation requests for workspace {}",
         workspace);
    return {429, {}};
}

void Proxy::acceptGroupInvalidation(const cluster::InvalidationMessage& message) {
    if (!isSafeWorkspaceName(message.workspace)) {
        metrics::countClusterDropped(metrics::ClusterDrop::Invalid);
        logf("cluster: ignored cache invalidation request from instance {}: invalid workspace name", message.instance);
        return;
    }
    if (pacing_.enqueue(message.workspace, message.user)) {
        logf("cluster: added cache invalidation request from instance {} to queue for workspace {}", message.instance,
             message.workspace);
        return;
    }
    metrics::countClusterDropped(metrics::ClusterDrop::QueueFull);
    logf("cluster: ignored cache invalidation request from instance {} due to pending invalidation requests for "
         "workspace {}",
         message.instance, message.workspace);
}

bool Proxy::shouldNotify(const std::string& workspace, const std::string& digest) {
    if (!cluster_) return true;
    auto claimed = cluster_->claimNotification(workspace, digest);
    if (!claimed) {
        // A duplicate notification is better than a missed one.
        logf("cluster: cannot ask redis whether another instance notified for workspace {}: {}; notifying",
             workspace, claimed.error());
        return true;
    }
    if (!*claimed) {
        metrics::countNotificationLeftToOther();
        logf("skipping 'updated' notifications since another instance notified for workspace {}", workspace);
    }
    return *claimed;
}

std::string Proxy::getCacheFilename(std::string_view workspace) const { return store_.getCacheFilename(workspace); }

std::expected<void, std::string> Proxy::cacheKestContentServerExport(const std::string& workspace,
                                                                     const std::string& user) {
    auto refreshed = store_.refresh(workspace);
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
