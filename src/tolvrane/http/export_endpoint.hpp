#pragma once

#include "tolvrane/base/unique_fd.hpp"
#include "tolvrane/http/server_context.hpp"

namespace tolvrane::http {

// Answers the export path from the workspace's cache file, fetching it first
// when the workspace was never cached. Returns whether the connection may go on.
Task<bool> serveCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                              const RequestLine& line, std::string_view method,
                                              std::string user);

// Streams the export file: the one given when it is open already, else the
// workspace's file opened now.
Task<bool> streamCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                               const RequestLine& line, std::string_view method,
                                               UniqueFd file);

}  // namespace tolvrane::http
