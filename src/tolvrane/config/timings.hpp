#pragma once

#include <chrono>

namespace tolvrane {

// Timing constants, parameters so tests can shorten them.
struct Timings {
    std::chrono::milliseconds workerPause{5000};
    // How long answers in flight may take after a stop signal.
    std::chrono::nanoseconds shutdownTimeout{std::chrono::seconds(30)};
    // How long a request header may take to arrive; zero: as long as it takes.
    std::chrono::nanoseconds readHeaderTimeout{0};
    // How long an upstream connection may idle in the pool before it is closed.
    std::chrono::milliseconds upstreamIdleTimeout{std::chrono::seconds(90)};
};

}  // namespace tolvrane
