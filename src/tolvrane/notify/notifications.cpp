#include "tolvrane/notify/notifications.hpp"

#include <algorithm>
#include <thread>

#include "tolvrane/base/text.hpp"
#include "tolvrane/notify/notifier.hpp"

namespace tolvrane {

namespace {

// The error text with the channel's URLs, before and after the call (a
// redirect moves it), shown as their targets, and any other URL by its host.
std::string shownError(std::string error, std::initializer_list<std::string> urls) {
    for (const std::string& url : urls) {
        if (!url.empty()) replaceAll(error, url, shownUrl(url));
    }
    return status::shown(urlsByHost(error));
}

}  // namespace

Notifications::Notifications(std::map<std::string, std::shared_ptr<Channel>> channels,
                             std::vector<Hook> updateHooks) {
    auto wiring = std::make_shared<Wiring>();
    wiring->channels = std::move(channels);
    wiring->notifyOnUpdateHooks = std::move(updateHooks);
    wiring_ = std::move(wiring);
}

std::shared_ptr<const Notifications::Wiring> Notifications::wiring() const {
    std::lock_guard lock(mutex_);
    return wiring_;
}

void Notifications::replace(std::map<std::string, std::shared_ptr<Channel>> channels,
                            std::vector<Hook> updateHooks) {
    auto next = std::make_shared<Wiring>();
    next->channels = std::move(channels);
    next->notifyOnUpdateHooks = std::move(updateHooks);
    {
        // The outcomes of hooks that are gone go with them.
        std::lock_guard lock(outcomes_->mutex);
        std::erase_if(outcomes_->last, [&hooks = next->notifyOnUpdateHooks](const auto& entry) {
            return std::find(hooks.begin(), hooks.end(),
                             Hook{entry.first.first, entry.first.second}) == hooks.end();
        });
    }
    std::lock_guard lock(mutex_);
    wiring_ = std::move(next);
}

void Notifications::NotifyOnUpdate(const std::string& workspace, const std::string& user) {
    const std::shared_ptr<const Wiring> wiring = this->wiring();
    for (const Hook& hook : wiring->notifyOnUpdateHooks) {
        if (hook.workspace != workspace) continue;
        auto it = wiring->channels.find(hook.channel);
        if (it == wiring->channels.end()) continue;
        std::shared_ptr<Channel> channel = it->second;
        // Nothing waits for a notification; each runs on its own.
        std::thread([channel, workspace, user, key = std::pair(hook.workspace, hook.channel),
                     outcomes = outcomes_] {
            const auto at = std::chrono::system_clock::now();
            const std::string url = channel->url();
            Delivery delivered = notify(*channel, workspace, user, "updated");
            status::Notification outcome{.at = at, .ok = delivered.has_value(), .error = {}};
            // Error texts name the URL, which may hold a secret in its path or user part.
            if (!delivered) outcome.error = shownError(delivered.error(), {url, channel->url()});
            std::lock_guard lock(outcomes->mutex);
            // A slow call that began earlier ends no later one's outcome.
            auto& last = outcomes->last[key];
            if (last.at <= at) last = std::move(outcome);
        }).detach();
    }
}

void Notifications::describe(status::Snapshot& snapshot) const {
    const std::shared_ptr<const Wiring> wiring = this->wiring();
    std::lock_guard lock(outcomes_->mutex);
    for (const Hook& hook : wiring->notifyOnUpdateHooks) {
        auto channel = wiring->channels.find(hook.channel);
        if (channel == wiring->channels.end()) continue;
        status::Hook shown{.channel = hook.channel,
                           .type = channel->second->GetChannelType(),
                           .target = shownUrl(channel->second->url()),
                           .last = std::nullopt};
        if (auto last = outcomes_->last.find({hook.workspace, hook.channel});
            last != outcomes_->last.end())
            shown.last = last->second;
        status::workspace(snapshot, hook.workspace).hooks.push_back(std::move(shown));
    }
}

}  // namespace tolvrane
