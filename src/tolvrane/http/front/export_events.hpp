#pragma once

#include <string>
#include <string_view>

#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// Whether a request's Accept fields, joined, ask for an event stream: it is
// listed with a q-value above zero and no other type has a higher one.
bool wantsEventStream(std::string_view accept);

// One event of the stream: the version's tag as its id, and a line of JSON
// with the workspace, the tag, the size in bytes and the time of the version.
std::string exportEvent(std::string_view workspace, const ExportVersionFiles& version);

// Answers the export path with a stream of events, one for the version there
// is now (unless lastEventId names it already) and one for every new version,
// until the client goes away or the server stops. A comment every 30 s keeps
// the idle stream open through intermediaries. Between its events the
// connection is parked (true; resume goes on with it); false: the connection
// ends with the stream.
Task<bool> streamExportEvents(ServerContext& context, ClientConnection& client,
                              const RequestLine& line, std::string_view method,
                              const std::string& workspace, const std::string& lastEventId,
                              ResumeSession resume);

}  // namespace tolvrane::http
