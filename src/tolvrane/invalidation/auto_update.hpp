#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tolvrane/invalidation/invalidation_pacing.hpp"

namespace tolvrane {

// Sends a time stamp to every known workspace, as the auto update loop does each period.
void autoUpdateOnce(InvalidationPacing& pacing);

// Logs the start line, then refreshes every known workspace once per period,
// forever; beforeEach is called before each round.
void autoUpdate(InvalidationPacing& pacing, const std::string& durationText,
                std::chrono::nanoseconds period, const std::function<void()>& beforeEach = {});

}  // namespace tolvrane
