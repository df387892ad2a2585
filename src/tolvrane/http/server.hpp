#pragma once

#include <expected>
#include <string>

namespace tolvrane {
class Proxy;
}

namespace tolvrane::http {

// Listens on the proxy's address and serves until listening or serving fails.
std::expected<void, std::string> serve(Proxy& proxy);

}  // namespace tolvrane::http
