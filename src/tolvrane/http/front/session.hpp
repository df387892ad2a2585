#pragma once

#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// Serves the requests of one client connection until it ends.
Task<void> runSession(ServerContext& context, Socket socket);
Task<void> runSession(ServerContext& context, std::shared_ptr<ClientConnection> client);
// Goes on with a connection whose wait has ended (a ResumeSession).
Task<void> resumeSession(ServerContext& context, std::shared_ptr<ClientConnection> client,
                         Task<bool> answer);

}  // namespace tolvrane::http
