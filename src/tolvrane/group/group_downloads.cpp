#include "tolvrane/group/group_downloads.hpp"

#include <algorithm>

#include "tolvrane/base/log.hpp"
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

// Keeps the download lease of a workspace alive while its download runs, so
// that a slow CMS is not taken for a dead downloader.
class LeaseKeeper {
  public:
    LeaseKeeper(cluster::VersionBoard& board, const std::string& workspace)
        : renewer_([&board, workspace, this](const std::stop_token& stop) {
              std::unique_lock lock(mutex_);
              while (!stop.stop_requested()) {
                  wake_.wait_for(lock, stop, board.leaseLife() / 3, [] { return false; });
                  if (stop.stop_requested()) return;
                  lock.unlock();
                  auto renewed = board.renewLease(workspace);
                  lock.lock();
                  if (renewed && !*renewed) {
                      logf("cluster: the download lease of workspace {} went to another instance",
                           workspace);
                      return;
                  }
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
    // Just started: a first fetch would rather take the group's version than ask the CMS.
    cluster_.awaitFirstAttempt(std::chrono::milliseconds(2000));
    if (!cluster_.connected()) return downloadAlone(workspace, user);
    const auto end = std::chrono::steady_clock::now() + kLongestWait;
    std::string lastDownloader;
    // A download dropped for a later version, and that version then not to be
    // had: the next download is kept whatever the group says.
    bool dropped = false;
    while (std::chrono::steady_clock::now() < end) {
        auto board = board_.look(workspace);
        if (!board) return downloadAlone(workspace, user);
        if (board->newest && board->newest->stamp >= need) {
            if (here(workspace).stamp >= board->newest->stamp) return {};
            auto taken = takeFromHolders(workspace, user, *board->newest);
            if (!taken) return std::unexpected(taken.error());
            if (*taken) return {};
            // Nobody could give it: the CMS, for a version at least as new.
            need = board->newest->stamp + 1;
            continue;
        }
        if (!board->downloader.empty()) {
            // Another instance downloads it: its announcement, or the end of its lease.
            if (board->downloader != lastDownloader) {
                logf("cluster: instance {} downloads the export of workspace {}; waiting for it",
                     board->downloader, workspace);
                lastDownloader = board->downloader;
            }
            waitForAnnouncement(std::chrono::milliseconds(200));
            continue;
        }
        if (!sharing()) return downloadAlone(workspace, user);
        auto covers = board_.takeLease(workspace);
        if (!covers) return downloadAlone(workspace, user);
        if (!*covers) continue;  // another instance was quicker
        if (!lastDownloader.empty()) {
            metrics::countDownloadTakeover();
            logf("cluster: took over the download of workspace {} from instance {}", workspace,
                 lastDownloader);
        }
        auto kept = downloadForGroup(workspace, user, **covers, !dropped);
        if (!kept) return std::unexpected(kept.error());
        if (*kept) return {};
        dropped = true;
        need = **covers + 1;
    }
    return std::unexpected("cluster: gave up waiting for the group's download of workspace " +
                           workspace);
}

std::expected<bool, std::string> GroupDownloads::downloadForGroup(const std::string& workspace,
                                                                  const std::string& user,
                                                                  uint64_t covers, bool mayDrop) {
    ExportSource source;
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
        (void)board_.announce({.instance = cluster_.instanceId(),
                               .workspace = workspace,
                               .stamp = covers,
                               .md5 = refreshed.digest,
                               .size = refreshed.size,
                               .holder = advertise_});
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
    // The downloader first, then the others; those that failed lately last.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(failedHolders_, [&](const auto& failed) { return failed.second < now; });
    std::stable_partition(urls.begin(), urls.end(),
                          [&](const std::string& url) { return !failedHolders_.contains(url); });
    // Redis could name any number of them: each costs up to 5 s.
    if (urls.size() > 4) urls.resize(4);
    return urls;
}

std::expected<bool, std::string> GroupDownloads::takeFromHolders(
    const std::string& workspace, const std::string& user,
    const cluster::VersionAnnouncement& version) {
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
            std::lock_guard lock(mutex_);
            if (failedHolders_.size() < 256)
                failedHolders_[url] = std::chrono::steady_clock::now() + kFailedHolderShunned;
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

void GroupDownloads::runFollower() {
    std::unique_lock lock(mutex_);
    while (true) {
        announced_.wait(lock, [&] { return stopping_ || !toFollow_.empty(); });
        if (stopping_) return;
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
                if (auto refreshed = refresh(workspace, "", version.stamp + 1); !refreshed)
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
