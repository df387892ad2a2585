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
    // Takes the channels and hooks of a reloaded configuration: notifications
    // begun before go on with the ones they had. A hook kept keeps its last outcome.
    void replace(std::map<std::string, std::shared_ptr<Channel>> channels,
                 std::vector<Hook> updateHooks);

  private:
    // The last outcome of each hook, by what it names; shared with the
    // notifying threads, which may outlive a call and a reload: one that ends
    // after a reload tells its outcome to the hook the reload kept.
    struct Outcomes {
        std::mutex mutex;
        std::map<std::pair<std::string, std::string>, status::Notification> last;
    };
    // The channels and hooks of one configuration.
    struct Wiring {
        std::map<std::string, std::shared_ptr<Channel>> channels;
        std::vector<Hook> notifyOnUpdateHooks;
    };

    std::shared_ptr<const Wiring> wiring() const;

    const std::shared_ptr<Outcomes> outcomes_ = std::make_shared<Outcomes>();
    mutable std::mutex mutex_;
    std::shared_ptr<const Wiring> wiring_;
};

}  // namespace tolvrane
