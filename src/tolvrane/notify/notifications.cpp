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
    const std::shared_ptr<const Wiring> before = wiring();
    {
        std::lock_guard lock(before->outcomes->mutex);
        for (size_t index = 0; index < next->notifyOnUpdateHooks.size(); ++index) {
            const auto& hooks = before->notifyOnUpdateHooks;
            auto kept = std::find(hooks.begin(), hooks.end(), next->notifyOnUpdateHooks[index]);
            if (kept == hooks.end()) continue;
            auto last = before->outcomes->last.find(static_cast<size_t>(kept - hooks.begin()));
            if (last != before->outcomes->last.end()) next->outcomes->last[index] = last->second;
        }
    }
    std::lock_guard lock(mutex_);
    wiring_ = std::move(next);
}

void Notifications::NotifyOnUpdate(const std::string& workspace, const std::string& user) {
    const std::shared_ptr<const Wiring> wiring = this->wiring();
    for (size_t index = 0; index < wiring->notifyOnUpdateHooks.size(); ++index) {
        const Hook& hook = wiring->notifyOnUpdateHooks[index];
        if (hook.workspace != workspace) continue;
        auto it = wiring->channels.find(hook.channel);
        if (it == wiring->channels.end()) continue;
        std::shared_ptr<Channel> channel = it->second;
        // Nothing waits for a notification; each runs on its own.
        std::thread([channel, workspace, user, index, outcomes = wiring->outcomes] {
            const auto at = std::chrono::system_clock::now();
            const std::string url = channel->url();
            Delivery delivered = notify(*channel, workspace, user, "updated");
            status::Notification outcome{.at = at, .ok = delivered.has_value(), .error = {}};
            // Error texts name the URL, which may hold a secret in its path or user part.
            if (!delivered) outcome.error = shownError(delivered.error(), {url, channel->url()});
            std::lock_guard lock(outcomes->mutex);
            // A slow call that began earlier ends no later one's outcome.
            auto& last = outcomes->last[index];
            if (last.at <= at) last = std::move(outcome);
        }).detach();
    }
}

void Notifications::describe(status::Snapshot& snapshot) const {
    const std::shared_ptr<const Wiring> wiring = this->wiring();
    std::lock_guard lock(wiring->outcomes->mutex);
    for (size_t index = 0; index < wiring->notifyOnUpdateHooks.size(); ++index) {
        const Hook& hook = wiring->notifyOnUpdateHooks[index];
        auto channel = wiring->channels.find(hook.channel);
        if (channel == wiring->channels.end()) continue;
        status::Hook shown{.channel = hook.channel,
                           .type = channel->second->GetChannelType(),
                           .target = shownUrl(channel->second->url()),
                           .last = std::nullopt};
        if (auto last = wiring->outcomes->last.find(index); last != wiring->outcomes->last.end())
            shown.last = last->second;
        status::workspace(snapshot, hook.workspace).hooks.push_back(std::move(shown));
    }
}

}  // namespace tolvrane
