#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>

#include "tolvrane/cluster/cluster.hpp"
#include "tolvrane/cluster/version_board.hpp"

namespace tolvrane {

// Refreshes that every instance of the group asks for on its own, each at its
// own moment: they share one stamp, so the group downloads once for them.
enum class Sweep {
    AutoUpdate,  // the periodic refresh
    CatchUp,     // after the link to Redis came back, or an invalidation sent without a stamp
};

// Why a workspace is to be refreshed, kept until its worker's refresh begins,
// and what that refresh must bring then: a version whose download began at
// or after a stamp of the group's time.
class RefreshNeeds {
  public:
    RefreshNeeds(cluster::Cluster& cluster, cluster::VersionBoard& board,
                 std::chrono::nanoseconds autoUpdatePeriod);

    // An invalidation of the workspace went out to the group (from this
    // instance or another) at that time.
    void heard(const std::string& workspace, uint64_t stamp);
    // This instance answered an invalidation of the workspace (its stamp comes with heard).
    void answered(const std::string& workspace);
    void sweep(const std::string& workspace, Sweep kind);
    // The stamp the refresh beginning now must cover, from what was asked
    // since the last one (zero: nothing the last refresh did not cover, so any
    // version); an error when Redis cannot be asked.
    std::expected<uint64_t, std::string> take(const std::string& workspace);
    // The auto update's period after a reload: the next rounds share by it.
    void setAutoUpdatePeriod(std::chrono::nanoseconds period) {
        autoUpdateWindowMs_.store(windowFor(period).count(), std::memory_order_relaxed);
    }

    // How long an invalidation of this instance may take to go out before a
    // refresh goes on without waiting for it.
    static constexpr std::chrono::milliseconds kPublishWait{2000};
    // Instances whose link came back within this time share one catch-up.
    static constexpr std::chrono::milliseconds kCatchUpWindow{10000};

  private:
    struct Asked {
        uint64_t heard = 0;
        bool answered = false;
        bool autoUpdate = false;
        bool catchUp = false;
    };

    cluster::Cluster& cluster_;
    cluster::VersionBoard& board_;
    // Less than the period, so that an instance's next tick never shares the last one's stamp.
    static std::chrono::milliseconds windowFor(std::chrono::nanoseconds period) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(period) * 9 / 10;
    }
    std::atomic<int64_t> autoUpdateWindowMs_;
    std::mutex mutex_;
    std::map<std::string, Asked> asked_;
};

}  // namespace tolvrane
