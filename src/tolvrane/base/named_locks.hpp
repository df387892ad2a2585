#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tolvrane {

// A mutex per name (a workspace), made when first asked for and kept while
// someone holds it. Clients can make up names, so the names nobody holds go
// whenever the registry has doubled since its last pruning.
class NamedLocks {
  public:
    std::shared_ptr<std::mutex> lockFor(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto& entry = locks_[name];
        std::shared_ptr<std::mutex> held = entry.lock();
        if (!held) {
            // Nobody holds the name's lock now, so a new one is as good as the old one.
            held = std::make_shared<std::mutex>();
            entry = held;
        }
        if (locks_.size() >= 2 * kept_) {
            std::erase_if(locks_, [](const auto& named) { return named.second.expired(); });
            kept_ = std::max<size_t>(locks_.size(), kLeastKept);
        }
        return held;
    }

  private:
    static constexpr size_t kLeastKept = 64;

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<std::mutex>> locks_;
    size_t kept_ = kLeastKept;  // the registry's size after its last pruning
};

}  // namespace tolvrane
