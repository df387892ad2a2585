#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tolvrane::http {

// The "wait" preference of a request's Prefer fields (RFC 7240 §4.3), joined:
// a whole number of seconds. A value that is not one is ignored, as RFC 7240
// asks of a preference that cannot be applied.
std::optional<std::chrono::seconds> preferredWait(std::string_view prefer);

}  // namespace tolvrane::http
