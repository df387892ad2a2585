/*
 * Finds one sample in a Prometheus text by comparing the start of each line.
 */
#include "metrics_text.hpp"

#include <sstream>

namespace testsupport {

double metricSample(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The added space keeps a series from matching a longer name that begins the same way.
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return -1;
}

}  // namespace testsupport
