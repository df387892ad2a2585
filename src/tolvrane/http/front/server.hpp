#pragma once

#include <expected>
#include <string>

namespace tolvrane::http {

class ProxyServices;

// Listens on the proxy's address and serves until listening or serving fails.
std::expected<void, std::string> serve(ProxyServices& proxy);

}  // namespace tolvrane::http
