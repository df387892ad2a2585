#pragma once

#include "tolvrane/http/server_context.hpp"

namespace tolvrane::http {

// Answers the export path from the workspace's cache file, fetching it first
// when the workspace was never cached. Returns whether the connection may go on.
Task<bool> serveCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                              const RequestLine& line, std::string_view method,
                                              std::string user);

Task<bool> streamCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                               const RequestLine& line, std::string_view method);

}  // namespace tolvrane::http
