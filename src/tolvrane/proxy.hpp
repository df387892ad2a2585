#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tolvrane/cache/export_store.hpp"
#include "tolvrane/cache/workspace_admission.hpp"
#include "tolvrane/cluster/cluster.hpp"
#include "tolvrane/config/config.hpp"
#include "tolvrane/config/timings.hpp"
#include "tolvrane/group/group_downloads.hpp"
#include "tolvrane/group/refresh_needs.hpp"
#include "tolvrane/http/front/backend.hpp"
#include "tolvrane/invalidation/auto_update.hpp"
#include "tolvrane/invalidation/invalidation_pacing.hpp"
#include "tolvrane/notify/notifications.hpp"
#include "tolvrane/ops/access_log.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

// The proxy: owns the export store, the invalidation pacing, the
// notifications and, in a group of instances, its part in the group; wires
// them together, and serves HTTP in front of them.
class Proxy final : public http::Backend {
  public:
    Proxy(tolvrane::Config config, std::string apiKey, Timings timings = {});
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // The configuration the process started with.
    const tolvrane::Config& config() const { return config_; }
    // The file a reload reads again: the one the configuration was read from.
    void setConfigFile(std::string path) { configFile_ = std::move(path); }
    // Opens the access log the configuration names, if any.
    std::expected<void, std::string> openAccessLog();
    // Starts the auto update loop when the configuration has a period.
    void startAutoUpdate();

    // Serves HTTP on the configured address; returns only when that fails.
    std::expected<void, std::string> Run();

    // Refreshes the workspace's export and notifies its hooks when it changed.
    std::expected<void, std::string> cacheKestContentServerExport(const std::string& workspace,
                                                                  const std::string& user);

    // What the front asks.
    std::string exportFilename(std::string_view workspace) const override;
    bool caughtUpWithGroup() const override;
    std::optional<http::ExportVersionFiles> exportVersion(
        std::string_view workspace) const override;
    uint64_t exportVersionChanges() const override { return store_.versionChanges(); }
    bool digestPending(std::string_view workspace) const override {
        return store_.digestPending(workspace);
    }
    void readDigestNow(const std::string& workspace) override { store_.readDigestNow(workspace); }
    std::vector<std::string> workspacesFetchedAtStart() const override;
    std::optional<std::string> refusedFirstFetch(const std::string& workspace) override;
    std::expected<void, http::FirstFetchFailure> fetchFirst(const std::string& workspace,
                                                            const std::string& user) override;
    std::expected<Invalidation, std::string> invalidate(const std::string& workspace,
                                                        const std::string& user) override;
    void beforeExit() override;
    void watchVersions(std::function<void(const std::string& workspace)> changed) override {
        store_.onNewVersion(std::move(changed));
    }
    void describe(status::Snapshot& snapshot) override;
    std::optional<http::FrontSettings> reload() override;
    void reloadTaken() override;

  private:
    // What the front serves with under the configuration.
    http::FrontSettings frontSettings(const tolvrane::Config& config);
    // Notes how a reload ended, for the metrics and the status page.
    void noteReload(metrics::ReloadOutcome outcome, std::string why);
    void acceptGroupInvalidation(const cluster::InvalidationMessage& message);
    // Joins this instance to its group: the link, and the shared downloads.
    void joinGroup();
    // What follows a refresh that put a version in place: notified or not, and the lines.
    void finishRefresh(const std::string& workspace, const std::string& user,
                       const Refreshed& refreshed, const std::string& source);
    // Whether this instance notifies of the change; in a group only one does.
    bool shouldNotify(const std::string& workspace, const std::string& digest);
    // Marks every known workspace for a sweep of the group.
    void sweepAll(Sweep kind);

    const tolvrane::Config config_;
    const std::string apiKey_;
    const Timings timings_;
    std::string configFile_;
    // One reload at a time, and what the last one took.
    std::mutex reloadMutex_;
    tolvrane::Config current_;  // under reloadMutex_
    // How the last one ended; the status page reads it from an I/O thread,
    // so this lock is never held across the reading of the file.
    mutable std::mutex lastReloadMutex_;
    std::optional<status::Reload> lastReload_;  // under lastReloadMutex_
    AccessLog accessLog_;
    ExportStore store_;
    WorkspaceAdmission admission_;  // which workspaces may come into the store
    Notifications notifications_;
    InvalidationPacing pacing_;
    std::unique_ptr<cluster::Cluster> cluster_;  // null: this instance is alone
    // In a group: the group's record of versions, what each refresh must
    // bring, and the refreshes that share one download.
    std::unique_ptr<cluster::VersionBoard> board_;
    std::unique_ptr<RefreshNeeds> needs_;
    std::unique_ptr<GroupDownloads> downloads_;
    AutoUpdate autoUpdate_;  // after what its rounds use
};

}  // namespace tolvrane
