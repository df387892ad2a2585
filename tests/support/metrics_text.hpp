#pragma once

#include <string>

namespace testsupport {

// The value of one sample line of the Prometheus text (the series with its
// labels, as written), -1 when it is missing.
double metricSample(const std::string& text, const std::string& series);

}  // namespace testsupport
