#pragma once

#include <string>

#include "tolvrane/ops/status.hpp"

namespace tolvrane::status {

// The status page: one HTML document with its style and script inline (it
// works without any other server), showing the snapshot at once and then
// reading /status.json every two seconds.
std::string toHtml(const Snapshot& snapshot);

}  // namespace tolvrane::status
