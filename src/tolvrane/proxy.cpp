/*
 * Ties the parts of the proxy together and serves as the backend of its HTTP front. An
 * invalidation, from a client or from another instance of the group, is checked for admission and
 * queued in pacing_, whose worker calls back to refresh the export. Alone, the refresh goes
 * straight to the store; in a group it goes through GroupDownloads, which reports back through a
 * callback. Both ways end in finishRefresh(), which decides on notifications. The group's parts
 * are made together in joinGroup() or stay null, so testing one pointer answers for the others.
 * reload() replaces the settings that can change while running.
 */
#include "tolvrane/proxy.hpp"

#include <algorithm>
#include <thread>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/workspace.hpp"
#include "tolvrane/cache/file_names.hpp"
#include "tolvrane/config/check.hpp"
#include "tolvrane/http/front/server.hpp"
#include "tolvrane/invalidation/auto_update.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

// The members are built from config_, since the parameter has been moved from by then; config_
// must therefore be declared before them in the class. The two callbacks capture this and so must
// not run once the Proxy is gone.
Proxy::Proxy(tolvrane::Config config, std::string apiKey, Timings timings)
    : config_(std::move(config)),
      apiKey_(std::move(apiKey)),
      timings_(timings),
      store_(config_.cache.directory, std::string(config_.kest.url.buffer()),
             config_.cache.compress),
      admission_(config_.cache.directory, config_.cache.workspaces, config_.cache.maxWorkspaces),
      notifications_(config_.channels, config_.callbacks.notifyOnUpdateHooks),
      pacing_(timings_.workerPause,
              [this](const std::string& workspace, const std::string& user) {
                  return cacheKestContentServerExport(workspace, user);
              }),
      autoUpdate_(pacing_, [this] {
          // needs_ is tested at each call and not when the callback is made: it is still null here
          // and stays so for an instance without a group.
          if (needs_) sweepAll(Sweep::AutoUpdate);
      }) {
    // reload() compares with current_ and replaces it, while config_ keeps the settings of the
    // start.
    current_ = config_;
    if (config_.cluster.redis) joinGroup();
}

// Builds the group's parts in the order of their dependence: the cluster, the board on it, then
// the needs and the downloads on both. The event callbacks use needs_ and downloads_ without a
// test although these are made after the cluster, so no event may arrive before this returns;
// Run() starts the cluster only later.
void Proxy::joinGroup() {
    cluster::ClusterEvents events;
    events.invalidation = [this](const cluster::InvalidationMessage& message) {
        acceptGroupInvalidation(message);
    };
    events.reconnected = [this] {
        // The sweep goes first, so that the refreshes asked for next find it when they take their
        // need.
        sweepAll(Sweep::CatchUp);
        pacing_.refreshEveryWorkspace("cluster");
    };
    events.stamped = [this](const std::string& workspace, uint64_t stamp) {
        needs_->heard(workspace, stamp);
    };
    events.version = [this](const cluster::VersionAnnouncement& version) {
        downloads_->heard(version);
    };
    events.linkChanged = [this](bool up) { downloads_->linkChanged(up); };
    events.linked = [this] { downloads_->linked(); };
    cluster_ = std::make_unique<cluster::Cluster>(*config_.cluster.redis, cluster::makeInstanceId(),
                                                  std::move(events));
    board_ =
        std::make_unique<cluster::VersionBoard>(*cluster_, timings_.leaseLife, timings_.gathering);
    needs_ = std::make_unique<RefreshNeeds>(
        *cluster_, *board_, config_.cache.autoUpdatePeriod.value_or(std::chrono::nanoseconds(0)));
    // GroupDownloads gets finishRefresh() as its callback, so a version put in place for the group
    // goes through the same notification step as one fetched alone.
    downloads_ = std::make_unique<GroupDownloads>(
        store_, *cluster_, *board_, config_.cluster.advertise,
        [this](const std::string& workspace, const std::string& user, const Refreshed& refreshed,
               const std::string& source) { finishRefresh(workspace, user, refreshed, source); });
}

// Needs needs_ to be set. The auto-update callback tests for that, and the reconnect event exists
// only in a group.
void Proxy::sweepAll(Sweep kind) {
    for (const auto& [workspace, queue] : pacing_.invalidationChannelsSnapshot())
        needs_->sweep(workspace, kind);
}

// The error is prefixed with the name of the setting, so that the caller's message says which one
// to look at.
std::expected<void, std::string> Proxy::openAccessLog() {
    auto opened = accessLog_.configure(config_.log.access, config_.log.accessJson
                                                               ? AccessLog::Format::Json
                                                               : AccessLog::Format::Combined);
    if (!opened) return std::unexpected("log.access: " + opened.error());
    return {};
}

// A missing period counts as zero, and zero never reaches the updater here: without a positive
// period it is simply not set going.
void Proxy::startAutoUpdate() {
    const auto period = config_.cache.autoUpdatePeriod.value_or(std::chrono::nanoseconds(0));
    if (period.count() > 0) autoUpdate_.setPeriod(config_.cache.autoUpdateDuration, period);
}

// The order matters: the recorded exports are adopted before the server starts, so that the first
// requests find them, and the group's link is started before serving too. The slower adoption runs
// on a detached thread that keeps using this object, so the Proxy has to outlive that thread.
std::expected<void, std::string> Proxy::Run() {
    pacing_.addInvalidationChannel("live", "cron");
    // Exports cached by an earlier run: those whose record names them are
    // answered with their tag from the first request; the others get their
    // digests (for ETag) and every one its missing variants beside the serving.
    store_.adoptRecordedExports();
    std::thread([this] {
        store_.adoptCachedExports([this] {
            if (downloads_) downloads_->cacheAdopted();
        });
    }).detach();
    if (cluster_) cluster_->start();
    http::FrontSettings front = frontSettings(config_);
    return http::serve(*this, std::move(front));
}

// Used for the start and for each reload. The address, limits and flags come from the
// configuration passed in, but the API key, the timings and the access log are this object's own,
// so a reload does not change the first two. The front gets a plain pointer to the access log,
// which must outlive it.
http::FrontSettings Proxy::frontSettings(const tolvrane::Config& config) {
    http::FrontSettings front;
    front.address = config.proxy.address;
    front.listen = config.proxy.listen;
    front.metricsAddress = config.metrics.address;
    front.metricsListen = config.metrics.listen;
    front.upstreamUrl = std::string(config.kest.url.buffer());
    front.apiKey = apiKey_;
    front.compress = config.cache.compress;
    // Checked at the start and at each reload: a duration that is none goes no further.
    front.shutdownTimeout = config.proxy.shutdownTimeout.value_or(std::chrono::seconds(30));
    front.readHeaderTimeout = config.proxy.readHeaderTimeout.value_or(std::chrono::nanoseconds(0));
    front.upstreamIdleTimeout = timings_.upstreamIdleTimeout;
    front.eventStreamQuiet = timings_.eventStreamQuiet;
    front.accessLog = &accessLog_;
    front.logRequests = config.log.requests;
    return front;
}

namespace {

// The Redis URL, as one text to compare.
std::string redisText(const std::optional<RedisAddress>& redis) {
    // No Redis gives an empty text, which cannot equal that of a configured one, as that has at
    // least its four line breaks. The breaks also keep fields apart: host "a1" with port 2 and
    // host "a" with port 12 would otherwise both read "a12". The text holds the password, so it is
    // for comparing and not for the log.
    if (!redis) return {};
    return fmt::format("{}\n{}\n{}\n{}\n{}", redis->host, redis->port, redis->user, redis->password,
                       redis->db);
}

// What a reload cannot change: the names of the settings the new configuration changes.
// The group's Redis may move, but an instance joins or leaves a group, and
// names its channels by the database, only at its start.
std::vector<std::string> needsRestart(const tolvrane::Config& before,
                                      const tolvrane::Config& after) {
    std::vector<std::string> names;
    if (before.proxy.address != after.proxy.address) names.emplace_back("proxy.address");
    if (before.metrics.address != after.metrics.address) names.emplace_back("metrics.address");
    if (before.cache.directory != after.cache.directory) names.emplace_back("cache.directory");
    // The first test settles whether both have a Redis or neither does, so the second may read
    // both after looking at one. Moving from database 0 to 1 is listed here; a new host with the
    // same database is not, and reload() passes it to the cluster.
    if (before.cluster.redis.has_value() != after.cluster.redis.has_value() ||
        (before.cluster.redis && before.cluster.redis->db != after.cluster.redis->db))
        names.emplace_back("cluster.redis");
    if (before.cluster.advertise != after.cluster.advertise)
        names.emplace_back("cluster.advertise");
    return names;
}

// The line of a first fetch the cache keeps out.
std::string refusedFetchLine(const std::string& workspace,
                             const WorkspaceAdmission::Refused& refused) {
    return "refused first fetch of workspace " + workspace + ": " + refused.reason;
}

}  // namespace

void Proxy::noteReload(metrics::ReloadOutcome outcome, std::string why) {
    metrics::countReload(outcome);
    // Indexed by the enum's value, so the order must stay that of ReloadOutcome: Ok, Invalid,
    // Refused.
    const char* names[] = {"ok", "invalid", "refused"};
    // describe() copies the last reload under this same lock, so it cannot see one half written.
    std::lock_guard lock(lastReloadMutex_);
    lastReload_ = status::Reload{std::chrono::system_clock::now(),
                                 names[static_cast<size_t>(outcome)], std::move(why)};
}

// Reads and checks the whole file before anything is applied; an empty result means the old
// configuration is still in force. The lock keeps two reloads from comparing with and replacing
// current_ at once. Success is not noted here: the settings returned must still be taken up, and
// reloadTaken() records that.
std::optional<http::FrontSettings> Proxy::reload() {
    std::lock_guard lock(reloadMutex_);
    auto next = readConfigFile(configFile_);
    if (!next) {
        for (const std::string& unknown : unknownKeysIn(configFile_)) logLine(unknown);
        const std::string line = "failed to read config: " + next.error();
        logLine(line + "; the configuration stays as it was");
        noteReload(metrics::ReloadOutcome::Invalid, line);
        return std::nullopt;
    }
    for (const std::string& warning : next->warnings) logLine(warning);
    // The log and the status page get the first invalid duration only. Passing this test is also
    // what allows the period to be read further down without a test of its own.
    if (auto invalid = invalidDurations(*next); !invalid.empty()) {
        logLine(invalid.front() + "; the configuration stays as it was");
        noteReload(metrics::ReloadOutcome::Invalid, invalid.front());
        return std::nullopt;
    }
    // One such setting refuses the whole reload, even when other changes could be applied. All are
    // named at once, as in "proxy.address, cache.directory cannot change without a restart".
    if (auto settings = needsRestart(current_, *next); !settings.empty()) {
        std::string names = settings.front();
        for (size_t i = 1; i < settings.size(); ++i) names += ", " + settings[i];
        const std::string line = names + " cannot change without a restart";
        logLine("reload refused: " + line + "; the configuration stays as it was");
        noteReload(metrics::ReloadOutcome::Refused, line);
        return std::nullopt;
    }
    // The one step that can fail comes first, so that a failure changes nothing.
    if (next->log.access != current_.log.access ||
        next->log.accessJson != current_.log.accessJson) {
        auto opened = accessLog_.configure(next->log.access, next->log.accessJson
                                                                 ? AccessLog::Format::Json
                                                                 : AccessLog::Format::Combined);
        if (!opened) {
            const std::string line = "failed to read config: log.access: " + opened.error();
            logLine(line + "; the configuration stays as it was");
            noteReload(metrics::ReloadOutcome::Invalid, line);
            return std::nullopt;
        }
    }
    notifications_.replace(next->channels, next->callbacks.notifyOnUpdateHooks);
    if (next->cache.autoUpdateDuration != current_.cache.autoUpdateDuration) {
        // Unlike at the start, a zero period is passed on too, so the updater also learns that
        // auto-update was switched off.
        autoUpdate_.setPeriod(next->cache.autoUpdateDuration, *next->cache.autoUpdatePeriod);
        if (needs_) needs_->setAutoUpdatePeriod(*next->cache.autoUpdatePeriod);
    }
    store_.setCompress(next->cache.compress);
    admission_.setLimits(next->cache.workspaces, next->cache.maxWorkspaces);
    store_.setKestUrl(std::string(next->kest.url.buffer()));
    // A cluster means that the old configuration had a Redis, and needsRestart() has refused any
    // that drops it, so the new address is there to be read.
    if (cluster_ && redisText(next->cluster.redis) != redisText(current_.cluster.redis))
        cluster_->moveTo(*next->cluster.redis);
    // Comes last because the comparisons above need the old values. After the move next is spent,
    // so the settings are built from current_.
    current_ = std::move(*next);
    return frontSettings(current_);
}

// The counterpart of reload(), called once its settings are in use; only here does a reload count
// as "ok".
void Proxy::reloadTaken() {
    logf("reloaded the configuration from {}", configFile_);
    noteReload(metrics::ReloadOutcome::Ok, {});
}

// A refused workspace is an error and goes no further, neither to the group nor to the queue.
// Pending is not an error: this instance's queue had no room, but the group has already been sent
// the invalidation.
std::expected<http::Backend::Invalidation, std::string> Proxy::invalidate(
    const std::string& workspace, const std::string& user) {
    // Its queue and refreshes would bring the workspace into the cache.
    if (auto kept = admission_.keep(workspace); !kept)
        return std::unexpected("refused invalidation of workspace " + workspace + ": " +
                               kept.error().reason);
    // Handed to the publisher first: a worker that takes the request at once
    // then waits for its stamp, which the others get too.
    if (cluster_) {
        needs_->answered(workspace);
        cluster_->publishInvalidation(workspace, user);
    }
    // Each instance paces on its own: a full queue here says nothing of the others'.
    const bool queued = pacing_.enqueue(workspace, user);
    return queued ? Invalidation::Queued : Invalidation::Pending;
}

// The counterpart of invalidate() for messages from the group. It queues without publishing, which
// keeps a message from going round again. The name is checked before anything else uses it, and
// the line for an invalid one leaves the name out.
void Proxy::acceptGroupInvalidation(const cluster::InvalidationMessage& message) {
    if (!isSafeWorkspaceName(message.workspace)) {
        metrics::countClusterDropped(metrics::ClusterDrop::Invalid);
        logf("cluster: ignored cache invalidation request from instance {}: invalid workspace name",
             message.instance);
        return;
    }
    if (auto kept = admission_.keep(message.workspace); !kept) {
        metrics::countClusterDropped(metrics::ClusterDrop::WorkspaceRefused);
        logf("cluster: ignored cache invalidation request from instance {} for workspace {}: {}",
             message.instance, message.workspace, kept.error().reason);
        return;
    }
    // Sent by a version without stamps: a catch-up that the group shares.
    if (message.stamp != 0) {
        needs_->heard(message.workspace, message.stamp);
    } else {
        needs_->sweep(message.workspace, Sweep::CatchUp);
    }
    if (pacing_.enqueue(message.workspace, message.user)) {
        logf("cluster: added cache invalidation request from instance {} to queue for workspace {}",
             message.instance, message.workspace);
        return;
    }
    metrics::countClusterDropped(metrics::ClusterDrop::QueueFull);
    logf(
        "cluster: ignored cache invalidation request from instance {} due to pending invalidation "
        "requests for "
        "workspace {}",
        message.instance, message.workspace);
}

// True means that this instance sends the notifications. In a group the claim is made for the
// workspace and digest together, so a later version with another digest can be claimed anew.
bool Proxy::shouldNotify(const std::string& workspace, const std::string& digest) {
    if (!cluster_) return true;
    auto claimed = cluster_->claimNotification(workspace, digest);
    if (!claimed) {
        // A duplicate notification is better than a missed one.
        logf(
            "cluster: cannot ask redis whether another instance notified for workspace {}: {}; "
            "notifying",
            workspace, claimed.error());
        return true;
    }
    if (!*claimed) {
        metrics::countNotificationLeftToOther();
        logf("skipping 'updated' notifications since another instance notified for workspace {}",
             workspace);
    }
    return *claimed;
}

// Downloads are given up before the leases are released, so that another instance does not take
// over one still running here. The log is flushed last, to include what the steps before it wrote.
void Proxy::beforeExit() {
    store_.abandonDownloads();
    // The group takes over now rather than when the lease would have ended.
    if (downloads_) downloads_->releaseLeases();
    accessLog_.flush(std::chrono::seconds(1));
}

void Proxy::describe(status::Snapshot& snapshot) {
    {
        std::lock_guard lock(lastReloadMutex_);
        snapshot.instance.lastReload = lastReload_;
    }
    store_.describe(snapshot);
    admission_.describe(snapshot);
    pacing_.describe(snapshot);
    notifications_.describe(snapshot);
    if (cluster_) snapshot.instance.group = cluster_->describe();
    if (downloads_) downloads_->describe(snapshot);
}

std::string Proxy::exportFilename(std::string_view workspace) const {
    return store_.getCacheFilename(workspace);
}

// An instance without a group has nobody to catch up with, so it counts as caught up from the
// start.
bool Proxy::caughtUpWithGroup() const { return !downloads_ || downloads_->caughtUp(); }

// All the names come from one version object, so the variants belong to the same digest as the
// plain file even if a refresh lands meanwhile. A coding without a variant leaves its file name
// empty.
std::optional<http::ExportVersionFiles> Proxy::exportVersion(std::string_view workspace) const {
    auto version = store_.version(workspace);
    if (!version) return std::nullopt;
    const std::string filename = store_.getCacheFilename(workspace);
    http::ExportVersionFiles files{version->file, version->digest, {}, {}, version->changed};
    if (version->variants.gzip)
        files.gzipFile = variantFilename(filename, version->digest, ContentCoding::Gzip);
    if (version->variants.zstd)
        files.zstdFile = variantFilename(filename, version->digest, ContentCoding::Zstd);
    return files;
}

// What the pacing worker calls for each refresh; an error is returned to it and nothing is
// notified. In a group finishRefresh() is not called here, since GroupDownloads does that through
// its callback.
std::expected<void, std::string> Proxy::cacheKestContentServerExport(const std::string& workspace,
                                                                     const std::string& user) {
    if (downloads_) {
        auto need = needs_->take(workspace);
        // Redis cannot be asked: the refresh is this instance's alone.
        if (!need) return downloads_->downloadAlone(workspace, user);
        return downloads_->refresh(workspace, user, *need);
    }
    auto refreshed = store_.refresh(workspace, user);
    if (!refreshed) return std::unexpected(refreshed.error());
    finishRefresh(workspace, user, *refreshed, "kest");
    return {};
}

// "live" comes first, then the hooks' workspaces in their order, without repeats or names that
// fail the check: hooks for "live", "a" and "a" give "live", "a". The list is read from the
// configuration of the start, not from a reloaded one.
std::vector<std::string> Proxy::workspacesFetchedAtStart() const {
    if (!timings_.fetchAtStart) return {};
    std::vector<std::string> workspaces{"live"};
    for (const Hook& hook : config_.callbacks.notifyOnUpdateHooks) {
        if (isSafeWorkspaceName(hook.workspace) &&
            std::find(workspaces.begin(), workspaces.end(), hook.workspace) == workspaces.end())
            workspaces.push_back(hook.workspace);
    }
    return workspaces;
}

// Only asks and holds no place, so an empty result is no promise: fetchFirst() may still refuse
// when others were quicker.
std::optional<std::string> Proxy::refusedFirstFetch(const std::string& workspace) {
    auto refused = admission_.refuseFetch(workspace);
    if (!refused) return std::nullopt;
    return refusedFetchLine(workspace, *refused);
}

std::expected<void, http::FirstFetchFailure> Proxy::fetchFirst(const std::string& workspace,
                                                               const std::string& user) {
    // Asked again here: others may have taken the places left meanwhile.
    auto hold = admission_.holdForFetch(workspace);
    // The flag true marks a refusal by the cache's own rules, as against a fetch that was tried
    // and failed.
    if (!hold)
        return std::unexpected(
            http::FirstFetchFailure{refusedFetchLine(workspace, hold.error()), true});
    // Any version the group has will do.
    auto fetched = downloads_ ? downloads_->refresh(workspace, user, 0)
                              : cacheKestContentServerExport(workspace, user);
    if (!fetched) return std::unexpected(http::FirstFetchFailure{fetched.error()});
    // Reached only after a successful fetch; a failed one returns above and the hold ends without
    // this call.
    hold->fetched();
    return {};
}

// Both paths end here, alone and in a group. The order of the tests matters: shouldNotify() may
// claim the notification in Redis, so it is asked only when the export changed. An unchanged
// export makes no claim, and the closing line is logged in every case.
void Proxy::finishRefresh(const std::string& workspace, const std::string& user,
                          const Refreshed& refreshed, const std::string& source) {
    if (!refreshed.changed) {
        logLine("skipping 'updated' notifications since nothing changed");
    } else if (shouldNotify(workspace, refreshed.digest)) {
        notifications_.NotifyOnUpdate(workspace, user);
    }
    logf("cached new contentserver export from {} for workspace {}", source, workspace);
}

}  // namespace tolvrane
