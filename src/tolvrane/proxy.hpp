#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tolvrane/cluster/cluster.hpp"
#include "tolvrane/config.hpp"
#include "tolvrane/export_store.hpp"
#include "tolvrane/http/front/proxy_services.hpp"
#include "tolvrane/invalidation_pacing.hpp"
#include "tolvrane/notifications.hpp"
#include "tolvrane/timings.hpp"

namespace tolvrane {

using http::Reply;
using http::RequestInfo;

// The proxy: owns the export store, the invalidation pacing, the
// notifications and, in a group of instances, its part in the group; wires
// them together, and serves HTTP in front of them.
class Proxy final : public http::ProxyServices {
public:
    Proxy(tolvrane::Config config, std::string apiKey, Timings timings = {});
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    const tolvrane::Config& config() const override { return config_; }
    const Timings& timings() const override { return timings_; }
    InvalidationPacing& pacing() { return pacing_; }

    // Serves HTTP on the configured address; returns only when that fails.
    std::expected<void, std::string> Run();

    Reply invalidateCache(const RequestInfo& request) override;

    std::string getCacheFilename(std::string_view workspace) const override;
    std::optional<ExportVersion> exportVersion(std::string_view workspace) const override {
        return store_.version(workspace);
    }
    // Refreshes the workspace's export and notifies its hooks when it changed.
    std::expected<void, std::string> cacheKestContentServerExport(const std::string& workspace,
                                                                  const std::string& user) override;

private:
    Reply answerInvalidation(const RequestInfo& request);
    void acceptGroupInvalidation(const cluster::InvalidationMessage& message);
    // Whether this instance notifies of the change; in a group only one does.
    bool shouldNotify(const std::string& workspace, const std::string& digest);

    const tolvrane::Config config_;
    const std::string apiKey_;
    const Timings timings_;
    ExportStore store_;
    Notifications notifications_;
    InvalidationPacing pacing_;
    std::unique_ptr<cluster::Cluster> cluster_;  // null: this instance is alone
};

}  // namespace tolvrane
