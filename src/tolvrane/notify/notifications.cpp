#include "tolvrane/notify/notifications.hpp"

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
                             std::vector<Hook> updateHooks)
    : channels_(std::move(channels)), notifyOnUpdateHooks_(std::move(updateHooks)) {}

void Notifications::NotifyOnUpdate(const std::string& workspace, const std::string& user) {
    for (size_t index = 0; index < notifyOnUpdateHooks_.size(); ++index) {
        const Hook& hook = notifyOnUpdateHooks_[index];
        if (hook.workspace != workspace) continue;
        auto it = channels_.find(hook.channel);
        if (it == channels_.end()) continue;
        std::shared_ptr<Channel> channel = it->second;
        // Nothing waits for a notification; each runs on its own.
        std::thread([channel, workspace, user, index, outcomes = outcomes_] {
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
    std::lock_guard lock(outcomes_->mutex);
    for (size_t index = 0; index < notifyOnUpdateHooks_.size(); ++index) {
        const Hook& hook = notifyOnUpdateHooks_[index];
        auto channel = channels_.find(hook.channel);
        if (channel == channels_.end()) continue;
        status::Hook shown{.channel = hook.channel,
                           .type = channel->second->GetChannelType(),
                           .target = shownUrl(channel->second->url()),
                           .last = std::nullopt};
        if (auto last = outcomes_->last.find(index); last != outcomes_->last.end())
            shown.last = last->second;
        status::workspace(snapshot, hook.workspace).hooks.push_back(std::move(shown));
    }
}

}  // namespace tolvrane
