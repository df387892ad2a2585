#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tolvrane/config.hpp"
#include "tolvrane/invalidation_queue.hpp"

namespace tolvrane {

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

// Timing constants, parameters so tests can shorten them.
struct Timings {
    std::chrono::milliseconds workerPause{5000};
    // How long answers in flight may take after a stop signal.
    std::chrono::nanoseconds shutdownTimeout{std::chrono::seconds(30)};
    // How long a request header may take to arrive; zero: as long as it takes.
    std::chrono::nanoseconds readHeaderTimeout{0};
};

class Proxy {
public:
    Proxy(tolvrane::Config config, std::string apiKey, Timings timings = {});
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    const tolvrane::Config& config() const { return config_; }
    const std::string& apiKey() const { return apiKey_; }
    const Timings& timings() const { return timings_; }

    // Serves HTTP on the configured address; returns only when that fails.
    std::expected<void, std::string> Run();

    // The workspace's invalidation queue, created with its worker on first use.
    std::shared_ptr<InvalidationQueue> addInvalidationChannel(const std::string& workspace,
                                                              const std::string& user);
    // A copy of the registry, for the auto update loop to send outside the lock.
    std::map<std::string, std::shared_ptr<InvalidationQueue>> invalidationChannelsSnapshot();

    Reply invalidateCache(const RequestInfo& request);

    // The export store.
    std::string getCacheFilename(std::string_view workspace) const;
    std::expected<void, std::string> cacheKestContentServerExport(const std::string& workspace,
                                                                  const std::string& user);
    void NotifyOnUpdate(const std::string& workspace, const std::string& user);

private:
    Reply answerInvalidation(const RequestInfo& request);
    std::expected<std::string, std::string> downloadKestContentServerExport(
        const std::string& filename, const std::string& workspace);
    std::shared_ptr<std::mutex> refreshLock(const std::string& workspace);
    void runWorker(std::string workspace, std::string user, std::shared_ptr<InvalidationQueue> queue);

    tolvrane::Config config_;
    std::string apiKey_;
    Timings timings_;

    std::mutex channelsMutex_;
    std::map<std::string, std::shared_ptr<InvalidationQueue>> cacheInvalidationChannels_;

    std::mutex refreshLocksMutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> refreshLocks_;
};

// The requested workspace: the first value of the query parameter "workspace",
// decoded and untrimmed; "live" when absent or empty.
std::string getRequestedWorkspace(std::string_view query);

// Names with "/" or a NUL byte could leave the cache directory.
bool isSafeWorkspaceName(std::string_view workspace);

// Removes the download files of refreshes still running, so a process that
// ends now leaves only whole export files behind.
void abandonDownloads();

// Sends a time stamp to every known workspace, as the auto update loop does each period.
void autoUpdateOnce(Proxy& proxy);

// Logs the start line, then refreshes every known workspace once per period, forever.
void autoUpdate(Proxy& proxy, std::string durationText, std::chrono::nanoseconds period);

}  // namespace tolvrane
