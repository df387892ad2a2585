#include "tolvrane/group/group_downloads.hpp"

#include <algorithm>
#include <utility>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/cache/peer_download.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

namespace {

metrics::PeerFetchFailure metricOf(PeerFailure cause) {
    switch (cause) {
        case PeerFailure::Refused:
            return metrics::PeerFetchFailure::Refused;
        case PeerFailure::Mismatch:
            return metrics::PeerFetchFailure::Mismatch;
        case PeerFailure::Unreachable:
            break;
    }
    return metrics::PeerFetchFailure::Unreachable;
}

constexpr std::chrono::milliseconds kRenewRetry{250};

// Keeps the download lease of a workspace alive while its download runs, so
// that a slow CMS is not taken for a dead downloader.
class LeaseKeeper {
  public:
    LeaseKeeper(cluster::VersionBoard& board, const std::string& workspace)
        : renewer_([&board, workspace, this](const std::stop_token& stop) {
              std::unique_lock lock(mutex_);
              // After a renewal that Redis did not answer, soon again: a Redis
              // that restarted lost the lease, and those waiting for this
              // download look for it within a lease's life.
              const auto regular = board.leaseLife() / 3;
              const auto soon = std::min<std::chrono::milliseconds>(regular, kRenewRetry);
              auto next = regular;
              while (!stop.stop_requested()) {
                  wake_.wait_for(lock, stop, next, [] { return false; });
                  if (stop.stop_requested()) return;
                  lock.unlock();
                  auto renewed = board.renewLease(workspace);
                  lock.lock();
                  if (renewed && !*renewed) {
                      logf("cluster: the download lease of workspace {} went to another instance",
                           workspace);
                      return;
                  }
                  next = renewed ? regular : soon;
              }
          }) {}

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread renewer_;  // last: stopped and joined before the rest goes
};

}  // namespace

GroupDownloads::GroupDownloads(ExportStore& store, cluster::Cluster& cluster,
                               cluster::VersionBoard& board, std::string advertise, Finish finish)
    : store_(store),
      cluster_(cluster),
      board_(board),
      advertise_(std::move(advertise)),
      finish_(std::move(finish)),
      follower_(&GroupDownloads::runFollower, this) {}

GroupDownloads::~GroupDownloads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    announced_.notify_all();
    follower_.join();
}

GroupDownloads::Here GroupDownloads::here(const std::string& workspace) const {
    std::lock_guard lock(mutex_);
    auto it = here_.find(workspace);
    return it == here_.end() ? Here{} : it->second;
}

void GroupDownloads::noteHere(const std::string& workspace, uint64_t stamp, std::string source) {
    std::lock_guard lock(mutex_);
    Here& noted = here_[workspace];
    noted.stamp = std::max(noted.stamp, stamp);
    noted.source = std::move(source);
}

void GroupDownloads::linkChanged(bool up) {
    if (up) {
        logLine("cluster: sharing downloads again: one instance downloads each version");
    } else {
        logLine(
            "cluster: sharing downloads stopped while redis is away: each instance downloads "
            "for itself");
    }
}

void GroupDownloads::releaseLeases() {
    std::set<std::string> held;
    {
        std::lock_guard lock(mutex_);
        held = leased_;
    }
    for (const std::string& workspace : held) board_.releaseLease(workspace);
}

std::expected<void, std::string> GroupDownloads::downloadAlone(const std::string& workspace,
                                                               const std::string& user) {
    auto refreshed = store_.refresh(workspace, user);
    if (!refreshed) return std::unexpected(refreshed.error());
    metrics::countDownload(metrics::DownloadSource::Cms);
    {
        std::lock_guard lock(mutex_);
        here_[workspace].source = "kest";
    }
    finish_(workspace, user, *refreshed, "kest");
    return {};
}

std::expected<void, std::string> GroupDownloads::refresh(const std::string& workspace,
                                                         const std::string& user, uint64_t need) {
    // The version here began after what asked for this refresh (one queued
    // behind the download that brought it): nothing to ask anybody.
    if (need != 0 && here(workspace).stamp >= need) return {};
    // Just started: a first fetch would rather take the group's version than ask the CMS.
    cluster_.awaitFirstAttempt(std::chrono::milliseconds(2000));
    const auto end = std::chrono::steady_clock::now() + kLongestWait;
    // The download of another instance this refresh waits for, and what the
    // group said when the wait began: whether it ended with a version or a
    // failure, or with its instance gone.
    struct Awaited {
        std::string downloader;  // empty: not known, Redis went away before it was seen
        uint64_t newest = 0;
        uint64_t failed = 0;
        std::chrono::steady_clock::time_point seen;  // its lease last
        bool linkLost = false;                       // Redis went away meanwhile
        uint64_t linkedAt = 0;                       // of the link it was seen on
    };
    std::optional<Awaited> awaited;
    bool relinked = false;
    // Whoever downloads it takes its lease again or announces its version
    // once Redis is back: waited for as a download seen.
    auto awaitRelink = [&] {
        if (relinked || !cluster_.awaitConnected(board_.leaseLife() + kRelinking)) return false;
        relinked = true;
        if (!awaited) awaited = Awaited{};
        awaited->linkLost = true;
        awaited->linkedAt = cluster_.linkedAt();
        awaited->seen = std::chrono::steady_clock::now();
        return true;
    };
    // Asked by an invalidation the group stamped, before Redis went away: the
    // instance that answered it downloads for the group, and its version is
    // to be had once Redis answers again (a restart takes seconds, and the
    // reconnecting backs off). Waited for once, a lease and that back-off at most.
    if (!cluster_.connected() && (need == 0 || !awaitRelink()))
        return downloadAlone(workspace, user);
    // A download dropped for a later version, and that version then not to be
    // had: the next download is kept whatever the group says.
    bool dropped = false;
    while (std::chrono::steady_clock::now() < end) {
        auto board = board_.look(workspace);
        const auto now = std::chrono::steady_clock::now();
        if (!board) {
            // Redis went away meanwhile: once it is back, an instance whose
            // download this refresh waited for takes its lease again and
            // announces its version.
            if ((awaited || need != 0) && awaitRelink()) continue;
            return downloadAlone(workspace, user);
        }
        const uint64_t newest = board->newest ? board->newest->stamp : 0;
        const uint64_t failed = board->failed ? board->failed->stamp : 0;
        // The link was made again between two looks: a Redis that restarted
        // meanwhile lost the lease of the download waited for.
        if (awaited && awaited->linkedAt != cluster_.linkedAt()) {
            awaited->linkLost = true;
            awaited->linkedAt = cluster_.linkedAt();
            awaited->seen = now;
        }
        if (board->newest && newest >= need) {
            if (here(workspace).stamp >= newest) return {};
            auto taken = takeFromHolders(workspace, user, *board->newest);
            if (!taken) return std::unexpected(taken.error());
            if (*taken) return {};
            // Nobody could give it: the CMS, for a version at least as new.
            need = newest + 1;
            continue;
        }
        if (!board->downloader.empty()) {
            // Another instance downloads it: its announcement, or the end of its lease.
            if (!awaited || board->downloader != awaited->downloader) {
                logf("cluster: instance {} downloads the export of workspace {}; waiting for it",
                     board->downloader, workspace);
                awaited = Awaited{.downloader = board->downloader,
                                  .newest = newest,
                                  .failed = failed,
                                  .seen = now,
                                  .linkedAt = cluster_.linkedAt()};
            }
            awaited->seen = now;
            waitForAnnouncement(std::chrono::milliseconds(200));
            continue;
        }
        // That download failed, and it covered what this refresh needs: the
        // same request to the CMS would fail the same way.
        if (board->failed && failed >= need)
            return std::unexpected(
                fmt::format("cluster: the download of workspace {} by instance {} failed: {}",
                            workspace, board->failed->instance, board->failed->reason));
        // A Redis that restarted lost the lease of a download still running:
        // its instance takes it again within the lease's life.
        if (awaited && awaited->linkLost && now < awaited->seen + board_.leaseLife()) {
            waitForAnnouncement(std::chrono::milliseconds(200));
            continue;
        }
        if (!sharing()) return downloadAlone(workspace, user);
        auto covers = board_.takeLease(workspace);
        if (!covers) return downloadAlone(workspace, user);
        if (!*covers) continue;  // another instance was quicker
        // The download waited for ended with neither a version nor a failure:
        // its instance is gone.
        if (awaited && !awaited->downloader.empty() && awaited->newest == newest &&
            awaited->failed == failed) {
            metrics::countDownloadTakeover();
            logf("cluster: took over the download of workspace {} from instance {}", workspace,
                 awaited->downloader);
        }
        awaited.reset();
        uint64_t stamp = **covers;
        // A first fetch has a client waiting, and nothing to gather.
        auto kept = downloadForGroup(workspace, user, stamp, !dropped, need != 0);
        if (!kept) return std::unexpected(kept.error());
        if (*kept) return {};
        dropped = true;
        need = stamp + 1;
    }
    return std::unexpected("cluster: gave up waiting for the group's download of workspace " +
                           workspace);
}

void GroupDownloads::announce(const cluster::VersionAnnouncement& version) {
    if (board_.announce(version)) return;
    std::lock_guard lock(mutex_);
    // One per workspace: a later version replaces what an earlier one would have said.
    auto [it, added] = unheard_.try_emplace(version.workspace, version);
    if (!added && it->second.stamp < version.stamp) it->second = version;
}

void GroupDownloads::announceUnheard() {
    std::map<std::string, cluster::VersionAnnouncement> unheard;
    {
        std::lock_guard lock(mutex_);
        unheard.swap(unheard_);
    }
    // The group may have a newer one by now: an older one is refused there.
    for (auto& [workspace, version] : unheard) announce(version);
}

std::expected<bool, std::string> GroupDownloads::downloadForGroup(const std::string& workspace,
                                                                  const std::string& user,
                                                                  uint64_t& covers, bool mayDrop,
                                                                  bool gather) {
    ExportSource source;
    // Invalidations sent until the CMS is asked are in what it answers: those
    // that reach the group meanwhile, at any instance, share this download.
    // The CMS sends its invalidation to every member at once: they reach the
    // group within moments of each other, and a short gathering lets the
    // later ones in before the transfer begins.
    source.transferBegins = [&] {
        if (gather) std::this_thread::sleep_for(board_.gathering());
        if (auto began = board_.transferBegins(workspace); began && *began) covers = **began;
    };
    if (mayDrop) {
        // An instance that took over while this one stalled may have put a later one in place.
        source.stillWanted = [&] {
            auto board = board_.look(workspace);
            return !board || !board->newest || board->newest->stamp < covers;
        };
    }
    // Told as soon as it is in place: the others need not wait for this one's variants.
    source.placed = [&](const Refreshed& refreshed) {
        metrics::countDownload(metrics::DownloadSource::Cms);
        noteHere(workspace, covers, "kest");
        // The notify decision first: the downloader notifies, for the user who asked.
        finish_(workspace, user, refreshed, "kest");
        announce({.instance = cluster_.instanceId(),
                  .workspace = workspace,
                  .stamp = covers,
                  .md5 = refreshed.digest,
                  .size = refreshed.size,
                  .holder = advertise_,
                  .user = user.empty() ? "anonymous" : user});
    };
    std::expected<Refreshed, std::string> refreshed;
    {
        std::lock_guard lock(mutex_);
        leased_.insert(workspace);
    }
    {
        LeaseKeeper keeper(board_, workspace);
        refreshed = store_.refresh(workspace, user, source);
    }
    // The others report this failure rather than ask the CMS the same again.
    if (!refreshed)
        board_.noteFailure(workspace, {.stamp = covers,
                                       .instance = cluster_.instanceId(),
                                       .reason = urlsByHost(refreshed.error())});
    board_.releaseLease(workspace);
    {
        std::lock_guard lock(mutex_);
        leased_.erase(workspace);
    }
    if (!refreshed) return std::unexpected(refreshed.error());
    if (refreshed->dropped) {
        logf(
            "cluster: dropped the download of workspace {} from kest: a later version is in place "
            "in the group",
            workspace);
        return false;
    }
    return true;
}

std::vector<std::string> GroupDownloads::holdersToTry(const std::string& workspace,
                                                      const cluster::VersionAnnouncement& version) {
    std::vector<std::string> urls;
    if (version.holder != advertise_) urls.push_back(version.holder);
    if (auto holders = board_.holders(workspace)) {
        for (const cluster::Holder& holder : *holders) {
            if (holder.md5 == version.md5 && holder.url != advertise_ &&
                holder.url.starts_with("http://") &&
                std::find(urls.begin(), urls.end(), holder.url) == urls.end())
                urls.push_back(holder.url);
        }
    }
    // The downloader first, then the others. Each holder is waited for once
    // per version, and one that failed lately not at all: the CMS costs less
    // than another bounded wait.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(failedHolders_, [&](const auto& failed) { return failed.second < now; });
    const auto it = here_.find(workspace);
    const bool sameVersion = it != here_.end() && it->second.failedMd5 == version.md5;
    std::erase_if(urls, [&](const std::string& url) {
        return failedHolders_.contains(url) ||
               (sameVersion && it->second.failedForVersion.contains(url));
    });
    if (urls.size() > kMostHoldersTried) urls.resize(kMostHoldersTried);
    return urls;
}

void GroupDownloads::noteHolderFailed(const std::string& workspace, const std::string& md5,
                                      const std::string& url) {
    std::lock_guard lock(mutex_);
    if (failedHolders_.size() < 256)
        failedHolders_[url] = std::chrono::steady_clock::now() + kFailedHolderShunned;
    Here& noted = here_[workspace];
    if (noted.failedMd5 != md5) {
        noted.failedMd5 = md5;
        noted.failedForVersion.clear();
    }
    if (noted.failedForVersion.size() < 64) noted.failedForVersion.insert(url);
}

std::expected<bool, std::string> GroupDownloads::takeFromHolders(
    const std::string& workspace, const std::string& asker,
    const cluster::VersionAnnouncement& version) {
    // For whom the version was downloaded: the same invalidation names the
    // same user on every member, also where no worker asked for it here.
    const std::string& user = version.user.empty() ? asker : version.user;
    auto taker = takers_.lockFor(workspace);
    std::lock_guard taking(*taker);
    if (here(workspace).stamp >= version.stamp) return true;
    if (auto current = store_.version(workspace); current && current->digest == version.md5) {
        // The same bytes are here already (the content came back, or this instance downloaded
        // them while Redis was away).
        {
            std::lock_guard lock(mutex_);
            Here& noted = here_[workspace];
            noted.stamp = std::max(noted.stamp, version.stamp);
        }
        if (sharing()) board_.addHolder(workspace, advertise_, version.md5);
        return true;
    }
    const std::vector<std::string> urls = holdersToTry(workspace, version);
    if (urls.empty()) return false;
    std::string from;
    ExportSource source;
    source.startLine = fmt::format(
        "caching new contentserver export for workspace {} from the group (downloaded by instance "
        "{})",
        workspace, version.instance);
    source.fetch = [&](AtomicFile& file) -> std::expected<std::string, std::string> {
        for (const std::string& url : urls) {
            auto taken = downloadFromPeer(file, url, {workspace, version.md5, version.size});
            if (taken) {
                from = url;
                return version.md5;
            }
            metrics::countPeerFetchFailure(metricOf(taken.error().cause));
            logf("cluster: cannot take the export of workspace {} from {}: {}", workspace, url,
                 taken.error().text);
            noteHolderFailed(workspace, version.md5, url);
        }
        return std::unexpected("cluster: no instance could give the version " + version.md5 +
                               " of workspace " + workspace);
    };
    // A download of this instance's own may have put a later one in place while this waited
    // for the store.
    source.stillWanted = [&] { return here(workspace).stamp < version.stamp; };
    // Checked against the announcement: served at once, synced after.
    source.syncAfterPlacing = true;
    source.placed = [&](const Refreshed& refreshed) {
        metrics::countDownload(metrics::DownloadSource::Peer);
        noteHere(workspace, version.stamp, "peer " + from);
        if (sharing()) board_.addHolder(workspace, advertise_, version.md5);
        finish_(workspace, user, refreshed, from);
    };
    auto refreshed = store_.refresh(workspace, user, source);
    if (!refreshed) {
        logLine(refreshed.error());
        return false;
    }
    return true;
}

void GroupDownloads::heard(const cluster::VersionAnnouncement& version) {
    // A workspace not cached here is taken when it is first asked for.
    const bool cached = store_.version(version.workspace).has_value();
    {
        std::lock_guard lock(mutex_);
        if (cached) {
            auto [waiting, added] = toFollow_.try_emplace(version.workspace, version);
            if (!added && waiting->second.stamp < version.stamp) waiting->second = version;
        }
    }
    announced_.notify_all();
}

void GroupDownloads::waitForAnnouncement(std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex_);
    announced_.wait_for(lock, longest);
}

void GroupDownloads::linked() {
    {
        std::lock_guard lock(mutex_);
        compareAsked_ = true;
    }
    announced_.notify_all();
}

void GroupDownloads::cacheAdopted() {
    {
        std::lock_guard lock(mutex_);
        adopted_ = true;
    }
    announced_.notify_all();
}

bool GroupDownloads::caughtUp() const {
    std::lock_guard lock(mutex_);
    return caughtUp_;
}

void GroupDownloads::compareWithGroup() {
    announceUnheard();
    for (const std::string& workspace : store_.workspaces()) {
        auto board = board_.look(workspace);
        if (!board) return;  // Redis went away: compared again once it is back
        if (!board->newest || here(workspace).stamp >= board->newest->stamp ||
            board->downloader == cluster_.instanceId())
            continue;
        // Put in place after the group's newest began (downloaded here while
        // Redis was away): newer than that one, and the catch-up follows.
        if (auto current = store_.version(workspace)) {
            const auto modified = std::chrono::seconds(current->file.modified.tv_sec) +
                                  std::chrono::nanoseconds(current->file.modified.tv_nsec);
            if (std::chrono::duration_cast<std::chrono::microseconds>(modified).count() >
                    static_cast<int64_t>(board->newest->stamp) &&
                current->digest != board->newest->md5)
                continue;
        }
        auto taken = takeFromHolders(workspace, "", *board->newest);
        if (taken && !*taken)
            logf(
                "cluster: no instance could give the group's newest export of workspace {}; the "
                "one cached here is served until the next change",
                workspace);
    }
}

void GroupDownloads::runFollower() {
    // At the start: once the digests of what an earlier run cached are known
    // and Redis was tried, the versions here are compared with the group's
    // before the instance says it is ready.
    {
        std::unique_lock lock(mutex_);
        announced_.wait(lock, [&] { return stopping_ || adopted_; });
        if (stopping_) return;
    }
    cluster_.awaitFirstAttempt(std::chrono::milliseconds(2000));
    if (cluster_.connected()) compareWithGroup();
    std::unique_lock lock(mutex_);
    caughtUp_ = true;
    while (true) {
        announced_.wait(lock, [&] { return stopping_ || compareAsked_ || !toFollow_.empty(); });
        if (stopping_) return;
        if (std::exchange(compareAsked_, false)) {
            lock.unlock();
            compareWithGroup();
            lock.lock();
            continue;
        }
        auto followed = toFollow_.extract(toFollow_.begin());
        const std::string& workspace = followed.key();
        const cluster::VersionAnnouncement& version = followed.mapped();
        // While this instance downloads it, its own version comes next.
        const bool downloading = leased_.contains(workspace);
        lock.unlock();
        // The announcement names what to take and from whom: taken without a look at
        // the board first, which would cost the new version a round trip to Redis.
        if (!downloading && here(workspace).stamp < version.stamp) {
            auto taken = takeFromHolders(workspace, "", version);
            // No holder gave it: from the CMS, as the group's download of a version as new.
            if (taken && !*taken) {
                if (auto refreshed = refresh(workspace, version.user, version.stamp + 1);
                    !refreshed)
                    logLine(refreshed.error());
            }
        }
        lock.lock();
    }
}

void GroupDownloads::describe(status::Snapshot& snapshot) const {
    std::lock_guard lock(mutex_);
    for (status::Workspace& shown : snapshot.workspaces) {
        auto it = here_.find(shown.name);
        if (shown.exported && it != here_.end()) shown.exported->source = it->second.source;
    }
}

}  // namespace tolvrane
