#pragma once

#include "tolvrane/base/log.hpp"
#include "tolvrane/http/front/open_exports.hpp"
#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// Answers the export path from the workspace's cache file, fetching it first
// when the workspace was never cached. Returns whether the connection may go on.
Task<bool> serveCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                              const RequestLine& line, std::string_view method,
                                              std::string user);

// Streams the export file as opened for this answer, or answers why it cannot
// be had. The answer's log lines join the lines given.
Task<bool> streamCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                               const RequestLine& line, std::string_view method,
                                               std::expected<ExportFile, ExportFileError> file,
                                               LogBatch& lines);

}  // namespace tolvrane::http
