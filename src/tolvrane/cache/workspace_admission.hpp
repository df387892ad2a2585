#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvrane/ops/status.hpp"

namespace tolvrane {

// Why a workspace the cache does not hold yet may not come into it.
enum class WorkspaceRefusal { NameTooLong, NotListed, LimitReached };

// The settings that bound the workspaces of the cache.
struct WorkspaceLimits {
    std::vector<std::string> listed;  // empty: any name
    size_t most = 1000;
    size_t longestName = 0;  // of a workspace, so that each of its files' names fits
};

// Whether a workspace new to the cache, which already holds `known`, may come
// into it: none, or why not. Any client can name workspaces, so each one the
// cache takes in must be one the operator wants and the file system can name.
std::optional<WorkspaceRefusal> refuseNewWorkspace(std::string_view workspace,
                                                   const WorkspaceLimits& limits, size_t known);

// The refusal as the end of a log line: "not in cache.workspaces".
std::string refusalReason(WorkspaceRefusal refusal, const WorkspaceLimits& limits);

// The workspaces the cache holds or is fetching, and the door for new ones:
// live (its queue is made at start) and every export file in the directory at
// start, then each workspace taken in.
// A workspace once taken in stays (its export file or its invalidation queue
// does); a first fetch that fails gives its place back.
class WorkspaceAdmission {
  public:
    struct Refused {
        WorkspaceRefusal refusal;
        std::string reason;  // refusalReason's
    };

    // The longest name follows from the file system of the directory.
    WorkspaceAdmission(const std::string& directory, std::vector<std::string> listed, size_t most);

    // From a reloaded configuration: a lower limit takes nothing out, it only
    // keeps new workspaces out.
    void setLimits(std::vector<std::string> listed, size_t most);

    // Takes the workspace in for good (an invalidation queue is made for it).
    std::expected<void, Refused> keep(const std::string& workspace);

    // A first fetch's place, given back when it ends unless the fetch brought the export.
    class FetchHold {
      public:
        FetchHold(WorkspaceAdmission& admission, std::string workspace)
            : admission_(&admission), workspace_(std::move(workspace)) {}
        FetchHold(FetchHold&& other) noexcept
            : admission_(std::exchange(other.admission_, nullptr)),
              workspace_(std::move(other.workspace_)) {}
        FetchHold(const FetchHold&) = delete;
        FetchHold& operator=(const FetchHold&) = delete;
        FetchHold& operator=(FetchHold&&) = delete;
        ~FetchHold();
        void fetched() { fetched_ = true; }

      private:
        WorkspaceAdmission* admission_;
        std::string workspace_;
        bool fetched_ = false;
    };
    // Why a first fetch of the workspace would be refused now, counted; none
    // when it may run. Cheap, so asked before a fetch waits for a thread.
    std::optional<Refused> refuseFetch(const std::string& workspace);
    // Holds a place for a first fetch while it runs; a refusal is counted.
    std::expected<FetchHold, Refused> holdForFetch(const std::string& workspace);

    // How many workspaces count toward the limit now.
    size_t known() const;
    // Adds how many there are, and the limit, to the status.
    void describe(status::Snapshot& snapshot) const;

  private:
    // Why the workspace may not come in; none when it is known, or new and
    // allowed. Under mutex_.
    std::optional<Refused> refusalOf(const std::string& workspace) const;
    size_t knownLocked() const;
    void release(const std::string& workspace, bool fetched);

    mutable std::mutex mutex_;
    WorkspaceLimits limits_;                               // under mutex_
    std::set<std::string, std::less<>> kept_;              // under mutex_
    std::map<std::string, size_t, std::less<>> fetching_;  // first fetches running; under mutex_
};

}  // namespace tolvrane
