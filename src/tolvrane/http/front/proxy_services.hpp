#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tolvrane/config.hpp"
#include "tolvrane/export_store.hpp"
#include "tolvrane/timings.hpp"

namespace tolvrane::http {

// What the proxy's own handlers need of a request, without the HTTP library.
struct RequestInfo {
    std::string_view method;
    std::string_view target;  // path and query as received
    std::string_view query;   // encoded
    std::string_view authorization;
    std::string_view user;  // X-User, empty when absent
};

// A status-only answer. With a message it goes through error(), which logs it.
struct Reply {
    int status = 200;
    std::string errorMessage;
};

// What the front asks of the proxy behind it: its settings, the invalidation
// endpoint and the export store.
class ProxyServices {
public:
    virtual const Config& config() const = 0;
    virtual const Timings& timings() const = 0;
    virtual Reply invalidateCache(const RequestInfo& request) = 0;
    virtual std::string getCacheFilename(std::string_view workspace) const = 0;
    // The digest and variants of the workspace's export as the last refresh left it.
    virtual std::optional<ExportVersion> exportVersion(std::string_view workspace) const = 0;
    // Fetches the workspace's export into the cache (a first fetch); blocks.
    virtual std::expected<void, std::string> cacheKestContentServerExport(const std::string& workspace,
                                                                          const std::string& user) = 0;

protected:
    ~ProxyServices() = default;
};

}  // namespace tolvrane::http
