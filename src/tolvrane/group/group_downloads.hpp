#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tolvrane/base/named_locks.hpp"
#include "tolvrane/cache/export_store.hpp"
#include "tolvrane/cluster/cluster.hpp"
#include "tolvrane/cluster/version_board.hpp"
#include "tolvrane/ops/status.hpp"

namespace tolvrane {

// The refreshes of an instance in a group: one instance downloads each
// version from the CMS (the one that takes the workspace's lease), announces
// it, and the others take the same bytes from an instance that holds it.
// While Redis cannot be asked, every instance downloads for itself.
class GroupDownloads {
  public:
    // What is done once a version is in place, before the group hears of it:
    // the notify decision and its lines. The source is "kest" or the holder's URL.
    using Finish = std::function<void(const std::string& workspace, const std::string& user,
                                      const Refreshed& refreshed, const std::string& source)>;

    // advertise: this instance's advertised base URL; empty: it holds versions
    // for nobody and downloads for itself what no holder gives it.
    GroupDownloads(ExportStore& store, cluster::Cluster& cluster, cluster::VersionBoard& board,
                   std::string advertise, Finish finish);
    ~GroupDownloads();
    GroupDownloads(const GroupDownloads&) = delete;
    GroupDownloads& operator=(const GroupDownloads&) = delete;

    // Puts in place a version whose download began at or after the stamp (zero:
    // any version the group has): taken from a holder, downloaded from the CMS
    // when the group has none, or awaited while another instance downloads it.
    // Blocks.
    std::expected<void, std::string> refresh(const std::string& workspace, const std::string& user,
                                             uint64_t need);
    // Downloads from the CMS for this instance alone, as while Redis is away.
    std::expected<void, std::string> downloadAlone(const std::string& workspace,
                                                   const std::string& user);
    // Another instance put a version in place: taken at once, without the pause.
    void heard(const cluster::VersionAnnouncement& version);
    // The link to Redis went down or came back.
    void linkChanged(bool up);
    // The link to Redis is made: the versions cached here are compared with
    // the group's newest, which is taken from a holder when it is newer, and
    // the versions this instance put in place while Redis could not hear of
    // them are announced.
    void linked();
    // The digests of the exports cached by an earlier run are known.
    void cacheAdopted();
    // Whether the versions cached here were compared with the group's since
    // the start (or the group could not be reached then).
    bool caughtUp() const;
    // Gives back the leases of the downloads still running, so that the others
    // need not wait for them to end with the process. Blocks up to the command time-out each.
    void releaseLeases();
    // Where each workspace's version came from, for the status.
    void describe(status::Snapshot& snapshot) const;

    // How long a refresh waits for another instance's download at most.
    static constexpr std::chrono::minutes kLongestWait{30};
    // A holder that failed is tried last for this long.
    static constexpr std::chrono::seconds kFailedHolderShunned{60};

    // How much longer than a lease a refresh waits for Redis to be back when
    // it went away during another instance's download: the reconnecting's
    // longest back-off.
    static constexpr std::chrono::seconds kRelinking{5};
    // How many holders a version is asked of at most: Redis could name any number.
    static constexpr size_t kMostHoldersTried = 4;

  private:
    struct Here {
        uint64_t stamp = 0;  // of the version in place; zero: not known to the group
        std::string source;  // for the status
        // The holders that failed to give the version with this digest: each
        // is waited for once per version.
        std::string failedMd5;
        std::set<std::string> failedForVersion;
    };

    // Downloads from the CMS holding the lease; false when the bytes were
    // dropped for a later version of the group. The stamp it covers moves to
    // the moment its transfer begins.
    std::expected<bool, std::string> downloadForGroup(const std::string& workspace,
                                                      const std::string& user, uint64_t& covers,
                                                      bool mayDrop, bool gather);
    // Announces a version downloaded here; kept to be announced once Redis
    // hears again when it cannot now.
    void announce(const cluster::VersionAnnouncement& version);
    void announceUnheard();
    // Takes the group's newest version of each workspace cached here when it
    // is newer than the one here, from a holder only.
    void compareWithGroup();
    void noteHolderFailed(const std::string& workspace, const std::string& md5,
                          const std::string& url);
    // Takes the version from one of its holders, for the user it was downloaded
    // for (the asker's when the announcement names none); false when none gave it.
    std::expected<bool, std::string> takeFromHolders(const std::string& workspace,
                                                     const std::string& asker,
                                                     const cluster::VersionAnnouncement& version);
    std::vector<std::string> holdersToTry(const std::string& workspace,
                                          const cluster::VersionAnnouncement& version);
    void runFollower();
    void waitForAnnouncement(std::chrono::milliseconds longest);
    Here here(const std::string& workspace) const;
    void noteHere(const std::string& workspace, uint64_t stamp, std::string source);
    bool sharing() const { return !advertise_.empty(); }

    ExportStore& store_;
    cluster::Cluster& cluster_;
    cluster::VersionBoard& board_;
    const std::string advertise_;
    const Finish finish_;

    NamedLocks takers_;  // one taker from the holders per workspace
    mutable std::mutex mutex_;
    std::map<std::string, Here> here_;
    std::map<std::string, std::chrono::steady_clock::time_point> failedHolders_;
    std::condition_variable announced_;  // under mutex_
    // The newest announcement heard of each workspace not yet followed; under mutex_.
    std::map<std::string, cluster::VersionAnnouncement> toFollow_;
    std::set<std::string> leased_;  // workspaces downloaded for the group now; under mutex_
    // Versions downloaded here while Redis could not hear of them.
    std::map<std::string, cluster::VersionAnnouncement> unheard_;  // under mutex_
    bool compareAsked_ = false;                                    // under mutex_
    bool adopted_ = false;                                         // under mutex_
    bool caughtUp_ = false;                                        // under mutex_
    bool stopping_ = false;
    std::thread follower_;
};

}  // namespace tolvrane
