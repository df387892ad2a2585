/*
 * Decides how to answer a request to invalidate one workspace's cached export, then sends that
 * answer. The decision is plain synchronous code that yields a status and perhaps a message; the
 * coroutine counts the status and writes the reply. The checks go from the method to the key to
 * the workspace name, so the backend hears only of requests that passed all three.
 */
#include "tolvrane/http/front/invalidation_endpoint.hpp"

#include <openssl/crypto.h>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/workspace.hpp"
#include "tolvrane/http/local_reply.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::http {

namespace {

// The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both. Its time depends on
// that length, not on where the bytes differ.
bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The status of the answer, and the message of an error answer.
struct Verdict {
    int status = 200;
    std::string errorMessage;
};

Verdict judge(ServerContext& context, const RequestLine& line, const InvalidationRequest& request) {
    if (request.method != "DELETE") {
        return {405, "cached contentserver export: invalidate cache failed - method not allowed"};
    }
    if (!constantTimeEquals(request.authorization, context.settings.apiKey)) {
        return {401,
                "cached contentserver export: invalidate cache failed - authorization required"};
    }
    // Logged only past the key check, so a request without the key leaves no line here.
    if (context.settings.logRequests) logf("{}\tcache invalidation request", line.target);
    const std::string workspace = getRequestedWorkspace(line.rawQuery);
    if (!isSafeWorkspaceName(workspace)) {
        return {400,
                "cached contentserver export: invalidate cache failed - invalid workspace name"};
    }
    auto invalidation = context.backend.invalidate(workspace, std::string(request.user));
    if (!invalidation) return {404, std::move(invalidation.error())};
    if (*invalidation == Backend::Invalidation::Queued) {
        if (context.settings.logRequests)
            logf("added cache invalidation request to queue for workspace {}", workspace);
        return {200, {}};
    }
    // The access log has it too: 429.
    if (context.settings.logRequests)
        logf(
            "ignored cache invalidation request due to pending invalidation requests for "
            "workspace {}",
            workspace);
    return {429, {}};
}

}  // namespace

Task<bool> invalidateCache(ServerContext& context, ClientConnection& client,
                           const RequestLine& line, const InvalidationRequest& request) {
    const Verdict verdict = judge(context, line, request);
    // Counted before the write, so an answer the client never receives counts too.
    metrics::countInvalidation(verdict.status);
    // A 429 carries no message and so takes the plain reply, as a 200 does.
    if (verdict.errorMessage.empty())
        co_return co_await writeLocalReply(client, line, verdict.status, {}, {});
    co_return co_await error(client, line, verdict.status, verdict.errorMessage);
}

}  // namespace tolvrane::http
