#include "tolvrane/http/front/export_waiters.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace tolvrane::http {

namespace {

size_t countIndex(metrics::WaiterKind kind) { return kind == metrics::WaiterKind::Stream ? 1 : 0; }

}  // namespace

ExportWaiters::Counted::Counted(ExportWaiters& waiters, const std::string& workspace,
                                metrics::WaiterKind kind)
    : waiters_(waiters), kind_(kind) {
    {
        std::lock_guard lock(waiters_.mutex_);
        entry_ = &*waiters_.present_.try_emplace(workspace, Counts{}).first;
        ++entry_->second[countIndex(kind_)];
    }
    metrics::addExportWaiters(1, kind_);
}

ExportWaiters::Counted::~Counted() { release(); }

void ExportWaiters::Counted::release() {
    if (!entry_) return;
    metrics::addExportWaiters(-1, kind_);
    std::lock_guard lock(waiters_.mutex_);
    --entry_->second[countIndex(kind_)];
    if (entry_->second == Counts{}) waiters_.present_.erase(waiters_.present_.find(entry_->first));
    entry_ = nullptr;
}

void ExportWaiters::describe(status::Snapshot& snapshot) const {
    std::lock_guard lock(mutex_);
    for (const auto& [workspace, counts] : present_) {
        status::Workspace& shown = status::workspace(snapshot, workspace);
        // Every loop has its own waiters: their counts add up.
        shown.waitingRequests += counts[0];
        shown.streams += counts[1];
    }
}

ExportWaiters::Parking ExportWaiters::park(const std::shared_ptr<ClientConnection>& client,
                                           const std::string& workspace,
                                           std::chrono::milliseconds longest,
                                           const std::function<bool()>& changedAlready,
                                           Resume resume) {
    auto wait = std::make_shared<Wait>(client, workspace, std::move(resume));
    if (!add(wait)) return Parking::Stopped;
    // Not to be ended by a wake that took it with the list meanwhile: the caller answers.
    const auto notParked = [&] {
        remove(*wait);
        wait->over = true;
        wait->client.reset();
        wait->resume = nullptr;
    };
    try {
        if (changedAlready()) {
            notParked();
            return Parking::ChangedAlready;
        }
        client->read.startWatchingWait(client->socket, client->buffer);
        wait->timer.expires_after(longest);
        wait->timer.async_wait([this, wait](error_code) {
            if (!wait->over) ended(wait);
        });
    } catch (...) {
        notParked();
        throw;
    }
    client->read.endWaitOnEnd(&wait->timer);
    // Unwatched (its room full of next requests, or its end seen already), a
    // client could leave unnoticed until the time is up: it is answered now.
    if (!client->read.outstanding()) wait->timer.cancel();
    client->parked = client->parksWhenIdle = true;
    return Parking::Parked;
}

void ExportWaiters::ended(const std::shared_ptr<Wait>& wait) {
    wait->over = true;
    ClientConnection& client = *wait->client;
    client.read.endWaitOnEnd(nullptr);
    client.parked = false;
    remove(*wait);
    Resume resume = std::move(wait->resume);
    resume(std::move(wait->client), wait->changed);
}

bool ExportWaiters::add(const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    Waits& waits = waiting_[wait->workspace];
    wait->index = waits.size();
    waits.push_back(wait);
    return true;
}

void ExportWaiters::remove(Wait& wait) {
    std::lock_guard lock(mutex_);
    if (wait.index == Wait::kUnlisted) return;  // woken: the list went with the wake
    auto it = waiting_.find(wait.workspace);
    Waits& waits = it->second;
    // Order does not matter: the last takes the place of the one that goes.
    if (wait.index + 1 != waits.size()) {
        waits[wait.index] = std::move(waits.back());
        waits[wait.index]->index = wait.index;
    }
    waits.pop_back();
    wait.index = Wait::kUnlisted;
    if (waits.empty()) waiting_.erase(it);
}

void ExportWaiters::endInBatches(std::shared_ptr<Waits> waits, size_t from, bool changed) {
    asio::post(loop_, [this, waits = std::move(waits), from, changed]() mutable {
        constexpr size_t kBatch = 64;
        const size_t to = std::min(waits->size(), from + kBatch);
        // The answers of a batch are given here, where a connection's executor is the loop's.
        for (size_t i = from; i < to; ++i) {
            // A timer is used on its own loop only.
            std::shared_ptr<Wait> wait = std::move((*waits)[i]);
            auto executor = wait->timer.get_executor();
            asio::dispatch(executor, [this, wait = std::move(wait), changed] {
                if (wait->over) return;
                wait->changed = wait->changed || changed;
                // Its handler, now without a wait to end, lets go of the timer's operation.
                wait->timer.cancel();
                ended(wait);
            });
        }
        if (to < waits->size()) endInBatches(std::move(waits), to, changed);
    });
}

void ExportWaiters::wake(const std::string& workspace) {
    auto woken = std::make_shared<Waits>();
    {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(workspace);
        if (it == waiting_.end()) return;
        woken->swap(it->second);
        waiting_.erase(it);
        for (auto& wait : *woken) wait->index = Wait::kUnlisted;
    }
    endInBatches(std::move(woken), 0, true);
}

void ExportWaiters::stop() {
    auto all = std::make_shared<Waits>();
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (auto& [workspace, waits] : waiting_) {
            for (auto& wait : waits) {
                wait->index = Wait::kUnlisted;
                all->push_back(std::move(wait));
            }
        }
        waiting_.clear();
    }
    endInBatches(std::move(all), 0, false);
}

bool ExportWaiters::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace tolvrane::http
