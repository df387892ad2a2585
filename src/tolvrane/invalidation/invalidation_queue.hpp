#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tolvrane {

using TimeStamp = std::chrono::system_clock::time_point;

// A queue of time stamps with room for one. A send never waits: it hands the
// time stamp straight to a receiver that is waiting, else fills the one slot,
// else reports the queue full.
class InvalidationQueue {
  public:
    bool trySend(TimeStamp stamp);
    TimeStamp receive();
    // True while a receiver waits for a time stamp (an idle worker).
    bool receiverWaiting();
    // True while a time stamp waits in the slot for the worker.
    bool pending();

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<TimeStamp> slot_;
    std::optional<TimeStamp> handedOver_;
    int waiting_ = 0;
};

}  // namespace tolvrane
