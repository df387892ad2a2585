#include "tolvrane/group/refresh_needs.hpp"

#include <algorithm>

namespace tolvrane {

RefreshNeeds::RefreshNeeds(cluster::Cluster& cluster, cluster::VersionBoard& board,
                           std::chrono::nanoseconds autoUpdatePeriod)
    : cluster_(cluster), board_(board), autoUpdateWindowMs_(windowFor(autoUpdatePeriod).count()) {}

void RefreshNeeds::heard(const std::string& workspace, uint64_t stamp) {
    std::lock_guard lock(mutex_);
    uint64_t& heard = asked_[workspace].heard;
    heard = std::max(heard, stamp);
}

void RefreshNeeds::answered(const std::string& workspace) {
    std::lock_guard lock(mutex_);
    asked_[workspace].answered = true;
}

void RefreshNeeds::sweep(const std::string& workspace, Sweep kind) {
    std::lock_guard lock(mutex_);
    Asked& asked = asked_[workspace];
    (kind == Sweep::AutoUpdate ? asked.autoUpdate : asked.catchUp) = true;
}

std::expected<uint64_t, std::string> RefreshNeeds::take(const std::string& workspace) {
    // An invalidation answered here may still be on its way out: its stamp is what to cover.
    cluster_.awaitPublished(workspace, kPublishWait);
    Asked asked;
    {
        std::lock_guard lock(mutex_);
        auto it = asked_.find(workspace);
        if (it != asked_.end()) {
            asked = it->second;
            asked_.erase(it);
        }
    }
    uint64_t need = asked.heard;
    auto share = [&](std::string_view kind, std::chrono::milliseconds window,
                     uint64_t notBefore = 0) -> std::expected<void, std::string> {
        auto stamp = board_.sharedStamp(workspace, kind, window, notBefore);
        if (!stamp) return std::unexpected(stamp.error());
        need = std::max(need, *stamp);
        return {};
    };
    const std::chrono::milliseconds autoUpdateWindow(
        autoUpdateWindowMs_.load(std::memory_order_relaxed));
    if (asked.autoUpdate && autoUpdateWindow.count() > 0) {
        if (auto shared = share("auto", autoUpdateWindow); !shared)
            return std::unexpected(shared.error());
    }
    // What this instance missed came before its link was made again: a
    // catch-up another instance asked for before that covers none of it.
    if (asked.catchUp) {
        if (auto shared = share("catchup", kCatchUpWindow, cluster_.linkedAt()); !shared)
            return std::unexpected(shared.error());
    }
    // An invalidation answered here that could not go out in time: a version
    // downloaded from now on. Nothing asked at all: the request was one the
    // last refresh took with it, and the version here will do.
    if (need == 0 && asked.answered) {
        if (auto shared = share("now", std::chrono::milliseconds(1)); !shared)
            return std::unexpected(shared.error());
    }
    return need;
}

}  // namespace tolvrane
