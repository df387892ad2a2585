#pragma once

#include "tolvrane/http/message_parser.hpp"
#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// Relays the request whose header the parser has read to the upstream and its
// answer back. Returns whether the client connection may carry another request.
Task<bool> passThrough(ServerContext& context, ClientConnection& client, RequestParser& parser,
                       const RequestLine& line);

}  // namespace tolvrane::http
