#pragma once

#include <string>

#include "tolvrane/ops/status.hpp"

namespace tolvrane::status {

// The snapshot as the JSON document of /status.json.
std::string toJson(const Snapshot& snapshot);

// A time as ISO 8601 in UTC, with milliseconds.
std::string isoTime(Time time);

}  // namespace tolvrane::status
