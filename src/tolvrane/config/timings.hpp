#pragma once

#include <chrono>

namespace tolvrane {

// Timing constants, parameters so tests can shorten them.
struct Timings {
    std::chrono::milliseconds workerPause{5000};
    // How long an upstream connection may idle in the pool before it is closed.
    std::chrono::milliseconds upstreamIdleTimeout{std::chrono::seconds(90)};
    // How long an event stream may stay quiet before it gets a comment line.
    std::chrono::milliseconds eventStreamQuiet{std::chrono::seconds(30)};
    // How long a group's download lease lives unless its holder renews it: the
    // longest the group waits for an instance that died while downloading.
    std::chrono::milliseconds leaseLife{std::chrono::seconds(10)};
    // How long a group's download waits after its lease before the CMS is
    // asked, so that invalidations the CMS sent every member at once share it.
    std::chrono::milliseconds gathering{50};
    // Whether the workspaces readiness and the hooks need are fetched at
    // start; tests that count what the CMS gets leave it out.
    bool fetchAtStart = true;
};

}  // namespace tolvrane
