#include "tolvrane/http/front/export_waiters.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace tolvrane::http {

bool ExportWaiters::add(const std::string& workspace, const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    waiting_[workspace].push_back(wait);
    ++count_;
    return true;
}

void ExportWaiters::remove(const std::string& workspace, const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(workspace);
    if (it == waiting_.end()) return;  // woken: the list went with the wake
    auto& waits = it->second;
    auto found = std::find(waits.begin(), waits.end(), wait);
    if (found == waits.end()) return;
    // Order does not matter: the last takes the place of the one that goes.
    *found = std::move(waits.back());
    waits.pop_back();
    --count_;
    if (waits.empty()) waiting_.erase(it);
}

// A timer is used by its own executor only: the wake is handed over to it.
void ExportWaiters::endOnItsExecutor(std::shared_ptr<Wait> wait, bool changed) {
    auto executor = wait->timer_.get_executor();
    asio::post(executor, [wait = std::move(wait), changed] {
        wait->changed_ = wait->changed_ || changed;
        wait->timer_.cancel();
    });
}

void ExportWaiters::wake(const std::string& workspace) {
    std::vector<std::shared_ptr<Wait>> woken;
    {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(workspace);
        if (it == waiting_.end()) return;
        woken.swap(it->second);
        waiting_.erase(it);
        count_ -= woken.size();
    }
    for (auto& wait : woken) endOnItsExecutor(std::move(wait), true);
}

void ExportWaiters::stop() {
    std::unordered_map<std::string, std::vector<std::shared_ptr<Wait>>> all;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        all.swap(waiting_);
        count_ = 0;
    }
    for (auto& [workspace, waits] : all) {
        for (auto& wait : waits) endOnItsExecutor(std::move(wait), false);
    }
}

bool ExportWaiters::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

size_t ExportWaiters::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace tolvrane::http
