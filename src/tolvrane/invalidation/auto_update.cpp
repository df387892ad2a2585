#include "tolvrane/invalidation/auto_update.hpp"

#include <thread>

#include "tolvrane/base/log.hpp"

namespace tolvrane {

void autoUpdateOnce(InvalidationPacing& pacing) { pacing.refreshEveryWorkspace("auto update"); }

void autoUpdate(InvalidationPacing& pacing, const std::string& durationText,
                std::chrono::nanoseconds period, const std::function<void()>& beforeEach) {
    logJoin(durationText, "auto update enabled");
    while (true) {
        std::this_thread::sleep_for(period);
        if (beforeEach) beforeEach();
        autoUpdateOnce(pacing);
    }
}

}  // namespace tolvrane
