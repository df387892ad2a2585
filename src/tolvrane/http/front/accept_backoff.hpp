#pragma once

#include <algorithm>
#include <chrono>

#include "tolvrane/base/log.hpp"
#include "tolvrane/http/asio.hpp"
#include "tolvrane/http/error_text.hpp"

namespace tolvrane::http {

// The pause of a listener after a failed accept (out of descriptors, most
// likely, which passes): 5 ms, doubling up to 1 s, and 5 ms again after an
// accept that worked. Without it a listener spins on the failing accept.
class AcceptBackoff {
  public:
    explicit AcceptBackoff(const Executor& executor) : timer_(executor) {}

    Task<void> after(const error_code& ec) {
        logf("http: Accept error: {}; retrying in {}ms", lowerMessage(ec), delay_.count());
        timer_.expires_after(delay_);
        co_await timer_.async_wait(kAwait);
        delay_ = std::min(delay_ * 2, kLongest);
    }
    void accepted() { delay_ = kFirst; }

  private:
    static constexpr std::chrono::milliseconds kFirst{5};
    static constexpr std::chrono::milliseconds kLongest{1000};
    Timer timer_;
    std::chrono::milliseconds delay_ = kFirst;
};

}  // namespace tolvrane::http
