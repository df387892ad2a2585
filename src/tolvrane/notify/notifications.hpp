#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tolvrane/config/config.hpp"

namespace tolvrane {

// The hooks of the configuration and the channels they name: who hears of a
// workspace's events.
class Notifications {
  public:
    Notifications(std::map<std::string, std::shared_ptr<Channel>> channels,
                  std::vector<Hook> updateHooks);

    // Notifies every channel hooked to the workspace's updates, each on its own
    // thread; returns without waiting for any.
    void NotifyOnUpdate(const std::string& workspace, const std::string& user);

  private:
    const std::map<std::string, std::shared_ptr<Channel>> channels_;
    const std::vector<Hook> notifyOnUpdateHooks_;
};

}  // namespace tolvrane
