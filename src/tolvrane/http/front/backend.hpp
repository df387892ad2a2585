#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvrane/base/file_identity.hpp"
#include "tolvrane/base/listen_address.hpp"
#include "tolvrane/ops/status.hpp"

namespace tolvrane {
class AccessLog;
}

namespace tolvrane::http {

// What the front is told to serve with, once, at its start.
struct FrontSettings {
    std::string address;  // of the proxy, host:port, as configured
    std::expected<ListenAddress, std::string> listen;
    std::string metricsAddress;  // empty: no metrics listener
    std::expected<ListenAddress, std::string> metricsListen;
    std::string upstreamUrl;  // the CMS everything else is passed to
    std::string apiKey;       // the Authorization of invalidations
    bool compress = true;     // whether variants are offered
    std::chrono::nanoseconds shutdownTimeout{std::chrono::seconds(30)};
    std::chrono::nanoseconds readHeaderTimeout{0};  // zero: as long as it takes
    std::chrono::milliseconds upstreamIdleTimeout{std::chrono::seconds(90)};
    std::chrono::milliseconds eventStreamQuiet{std::chrono::seconds(30)};
    AccessLog* accessLog = nullptr;  // of the requests on the proxy's listener; null: none
    // Whether the error log has the lines of every export answer and invalidation.
    bool logRequests = true;
};

// The export of a workspace as the last refresh left it: which file it is,
// its digest, and the files of its compressed variants (empty: none).
struct ExportVersionFiles {
    FileIdentity file;
    std::string digest;
    std::string gzipFile;
    std::string zstdFile;
    timespec changed{};  // when its bytes last changed: its Last-Modified
};

// Why a first fetch brought no export: refused (the workspace may not come
// into the cache, and nothing was asked for it) or failed; the text to log.
struct FirstFetchFailure {
    std::string text;
    bool refused = false;
};

// What the front asks of the proxy behind it, in its own terms.
class Backend {
  public:
    enum class Invalidation { Queued, Pending };

    virtual std::string exportFilename(std::string_view workspace) const = 0;
    // False while, just started in a group, the exports cached by an earlier
    // run are compared with the group's newest versions (not ready yet).
    virtual bool caughtUpWithGroup() const = 0;
    virtual std::optional<ExportVersionFiles> exportVersion(std::string_view workspace) const = 0;
    // Whether the workspace's export was found at start and its digest is not
    // known yet; does not block.
    virtual bool digestPending(std::string_view workspace) const = 0;
    // Reads that digest now unless it is known; blocks.
    virtual void readDigestNow(const std::string& workspace) = 0;
    // Moves whenever an export version changes; read without a lock.
    virtual uint64_t exportVersionChanges() const = 0;
    // The line that says why a first fetch of the workspace is refused, if it
    // is; does not block, so it is asked on the loop before the fetch.
    virtual std::optional<std::string> refusedFirstFetch(const std::string& workspace) = 0;
    // The workspaces fetched at start when they are not cached yet: the one
    // readiness waits for and those the hooks name.
    virtual std::vector<std::string> workspacesFetchedAtStart() const = 0;
    // Fetches the workspace's export into the cache (a first fetch); blocks.
    virtual std::expected<void, FirstFetchFailure> fetchFirst(const std::string& workspace,
                                                              const std::string& user) = 0;
    // An authenticated invalidation of a safe workspace name; or the line
    // that says why the workspace may not come into the cache.
    virtual std::expected<Invalidation, std::string> invalidate(const std::string& workspace,
                                                                const std::string& user) = 0;
    // Called before the process ends without unwinding.
    virtual void beforeExit() = 0;
    // Tells, from a refreshing thread, of each workspace whose export is now a
    // new version; an empty function stops telling.
    virtual void watchVersions(std::function<void(const std::string& workspace)> changed) = 0;
    // Adds what the parts behind the front know to the status: the exports,
    // refreshes, invalidations, hooks and the group.
    virtual void describe(status::Snapshot& snapshot) = 0;
    // Reads the configuration file again (SIGHUP) and takes what it changed;
    // blocks. The front's settings to serve with from now on, or none when
    // the reload changed nothing.
    virtual std::optional<FrontSettings> reload() = 0;
    // Every loop serves with the settings of the last reload that changed
    // something: its line and its count, which the operator takes as done.
    virtual void reloadTaken() = 0;

  protected:
    ~Backend() = default;
};

}  // namespace tolvrane::http
