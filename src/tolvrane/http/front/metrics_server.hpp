#pragma once

#include "tolvrane/http/front/server_context.hpp"

namespace tolvrane::http {

// Serves /metrics, /healthz and /readyz on the acceptor until it is closed.
Task<void> serveMetrics(tcp::acceptor& acceptor, Backend& backend);

}  // namespace tolvrane::http
