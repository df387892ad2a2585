#pragma once

#include <string_view>

#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// What an invalidation request brings.
struct InvalidationRequest {
    std::string_view method;
    std::string_view authorization;
    std::string_view user;  // X-User, empty when absent
};

// Answers the invalidation path: 405 for another method than DELETE, 401
// without the API key, 400 for a workspace name that is no file name, then
// 200 when a refresh is queued or 429 when one waits already. Returns whether
// the connection may go on.
Task<bool> invalidateCache(ServerContext& context, ClientConnection& client,
                           const RequestLine& line, const InvalidationRequest& request);

}  // namespace tolvrane::http
