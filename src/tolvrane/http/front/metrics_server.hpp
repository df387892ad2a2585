#pragma once

#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// Serves /metrics, /healthz, /readyz and the status page (/status and
// /status.json) on the acceptor until it is closed.
Task<void> serveMetrics(Acceptor& acceptor, ServerContext& context);

}  // namespace tolvrane::http
