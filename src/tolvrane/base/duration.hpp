#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tolvrane {

// Parses a duration such as "90s", "1h30m", "-1.5h" or "0". The error text names
// the input the way operators see it in the startup line.
std::expected<std::chrono::nanoseconds, std::string> parseDuration(std::string_view text);

}  // namespace tolvrane
