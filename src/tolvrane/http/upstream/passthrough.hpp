#pragma once

#include <atomic>

#include "tolvrane/http/client_connection.hpp"
#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/http/upstream/connections.hpp"

namespace tolvrane::http {

// Relays the request whose header the parser has read to the upstream and its
// answer back; once draining is set (a stop signal, also while the upstream
// works), the client's connection ends after the answer. Returns whether the
// client connection may carry another request.
Task<bool> passThrough(Upstream& upstream, ClientConnection& client, RequestParser& parser,
                       const RequestLine& line, const std::atomic<bool>& draining);

}  // namespace tolvrane::http
