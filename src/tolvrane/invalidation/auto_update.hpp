#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tolvrane/invalidation/invalidation_pacing.hpp"

namespace tolvrane {

// Refreshes every known workspace once per period, on a thread of its own
// (started with the first period); beforeEach is called before each round.
// The period may change while it runs: the next round comes a new period
// after the last one; zero stops the rounds.
class AutoUpdate {
  public:
    AutoUpdate(InvalidationPacing& pacing, std::function<void()> beforeEach = {});
    ~AutoUpdate();
    AutoUpdate(const AutoUpdate&) = delete;
    AutoUpdate& operator=(const AutoUpdate&) = delete;

    // Logs "<durationText> auto update enabled" when it starts or changes.
    void setPeriod(const std::string& durationText, std::chrono::nanoseconds period);

  private:
    void run();

    InvalidationPacing& pacing_;
    const std::function<void()> beforeEach_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::nanoseconds period_{0};
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tolvrane
