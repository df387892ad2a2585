#include "tolvrane/notify/notifications.hpp"

#include <thread>

#include "tolvrane/notify/notifier.hpp"

namespace tolvrane {

Notifications::Notifications(std::map<std::string, std::shared_ptr<Channel>> channels,
                             std::vector<Hook> updateHooks)
    : channels_(std::move(channels)), notifyOnUpdateHooks_(std::move(updateHooks)) {}

void Notifications::NotifyOnUpdate(const std::string& workspace, const std::string& user) {
    for (const Hook& hook : notifyOnUpdateHooks_) {
        if (hook.workspace != workspace) continue;
        auto it = channels_.find(hook.channel);
        if (it == channels_.end()) continue;
        std::shared_ptr<Channel> channel = it->second;
        // Nothing waits for a notification; each runs on its own.
        std::thread([channel, workspace, user] {
            notify(*channel, workspace, user, "updated");
        }).detach();
    }
}

}  // namespace tolvrane
