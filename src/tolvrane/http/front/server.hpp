#pragma once

#include <expected>
#include <string>

#include "tolvrane/http/front/backend.hpp"

namespace tolvrane::http {

// Listens on the proxy's address and serves until listening or serving fails.
std::expected<void, std::string> serve(Backend& backend, FrontSettings settings);

}  // namespace tolvrane::http
