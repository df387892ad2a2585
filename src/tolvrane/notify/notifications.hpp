#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvrane/config/config.hpp"
#include "tolvrane/ops/status.hpp"

namespace tolvrane {

// The hooks of the configuration and the channels they name: who hears of a
// workspace's events, and how the last notification of each hook went.
class Notifications {
  public:
    Notifications(std::map<std::string, std::shared_ptr<Channel>> channels,
                  std::vector<Hook> updateHooks);

    // Notifies every channel hooked to the workspace's updates, each on its own
    // thread; returns without waiting for any.
    void NotifyOnUpdate(const std::string& workspace, const std::string& user);
    // Adds each hook, with its last outcome, to its workspace in the status.
    void describe(status::Snapshot& snapshot) const;

  private:
    // The last outcome of each hook, by its place in the list; shared with
    // the notifying threads, which may outlive a call.
    struct Outcomes {
        std::mutex mutex;
        std::map<size_t, status::Notification> last;
    };

    const std::map<std::string, std::shared_ptr<Channel>> channels_;
    const std::vector<Hook> notifyOnUpdateHooks_;
    const std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
};

}  // namespace tolvrane
