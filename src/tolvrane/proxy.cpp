#include "tolvrane/proxy.hpp"

#include <openssl/crypto.h>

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
      store_(config_.cache.directory, std::string(config_.kest.url.buffer())),
      notifications_(config_.channels, config_.callbacks.notifyOnUpdateHooks),
      pacing_(timings_.workerPause, [this](const std::string& workspace, const std::string& user) {
          return cacheKestContentServerExport(workspace, user);
      }) {}

std::expected<void, std::string> Proxy::Run() {
    pacing_.addInvalidationChannel("live", "cron");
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
    if (pacing_.enqueue(workspace, std::string(request.user))) {
        logf("added cache invalidation request to queue for workspace {}", workspace);
        return {200, {}};
    }
    logf("ignored cache invalidation request due to pending invalidation requests for workspace {}",
         workspace);
    return {429, {}};
}

std::string Proxy::getCacheFilename(std::string_view workspace) const { return store_.getCacheFilename(workspace); }

std::expected<void, std::string> Proxy::cacheKestContentServerExport(const std::string& workspace,
                                                                     const std::string& user) {
    auto refreshed = store_.refresh(workspace);
    if (!refreshed) return std::unexpected(refreshed.error());
    if (!refreshed->changed) {
        logLine("skipping 'updated' notifications since nothing changed");
    } else {
        notifications_.NotifyOnUpdate(workspace, user);
    }
    logf("cached new contentserver export from kest for workspace {}", workspace);
    return {};
}

}  // namespace tolvrane
