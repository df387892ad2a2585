#pragma once

#include <chrono>
#include <optional>

#include "tolvrane/http/front/open_exports.hpp"
#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// The request fields that choose between the plain export, a variant and a 304.
struct ExportConditions {
    std::string acceptEncoding;  // every Accept-Encoding field, joined
    std::string ifNoneMatch;     // every If-None-Match field, joined
    // Prefer: wait, how long to hold a request that names the current version.
    std::optional<std::chrono::seconds> wait;
    // Set once a request has waited: the answer says so in Preference-Applied.
    std::optional<std::chrono::seconds> waited;
    bool eventStream = false;   // Accept asks for text/event-stream
    std::string lastEventId;    // of a reconnecting event stream
    bool onlyIfCached = false;  // a stored answer or 504, never a first fetch
    // The one If-Modified-Since date, in seconds since the epoch; none when
    // absent, given more than once or no date.
    std::optional<long long> ifModifiedSince;
};

// The longest a request waits for a new version, whatever it prefers.
inline constexpr std::chrono::seconds kLongestWait{300};

// Answers the export path from the workspace's cache file, fetching it first
// when the workspace was never cached. Returns whether the connection may go
// on; a request that waits for a new version parks the connection (see
// ClientConnection::parked), and resume goes on with it after the answer.
Task<bool> serveCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                              const RequestLine& line, std::string_view method,
                                              std::string user, const ExportConditions& conditions,
                                              ResumeSession resume);

// Who a first fetch at start is requested by, in its notifications and on the status page.
inline constexpr std::string_view kStartUser = "startup";

// Fetches the workspace's export when it is not cached yet, as a client's
// request would (the same coalescing, admission, lines and counts), so that
// an instance gets ready with no request; a failure is tried again after 1 s,
// doubling up to a minute, until the export is cached or the server stops.
Task<void> fetchFirstAtStart(ServerContext& context, std::string workspace);

// Streams the export file as opened for this answer (or the variant of it the
// request accepts, or a 304), or answers why it cannot be had.
Task<bool> streamCachedKestContentServerExport(ServerContext& context, ClientConnection& client,
                                               const RequestLine& line, std::string_view method,
                                               const std::string& workspace,
                                               const ExportConditions& conditions,
                                               std::expected<ExportFile, ExportFileError> file,
                                               ResumeSession resume);

}  // namespace tolvrane::http
