#pragma once

#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// Serves the requests of one client connection until it ends.
Task<void> runSession(ServerContext& context, tcp::socket socket);
Task<void> runSession(ServerContext& context, std::shared_ptr<ClientConnection> client);

}  // namespace tolvrane::http
