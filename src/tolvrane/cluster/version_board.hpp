#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tolvrane/cluster/cluster.hpp"
#include "tolvrane/cluster/failed_download.hpp"
#include "tolvrane/cluster/version_announcement.hpp"

namespace tolvrane::cluster {

// What the group's Redis says of a workspace's export.
struct Board {
    std::optional<VersionAnnouncement> newest;  // the newest version announced
    std::string downloader;                     // the id holding the lease; empty: none
    std::optional<FailedDownload> failed;       // the last one that failed, for a lease's life
};

// An instance that holds a version and serves it to the others.
struct Holder {
    std::string url;  // advertised base URL
    std::string md5;  // of the version it holds
};

// The group's record of who downloads each workspace's export from the CMS
// and which versions the instances hold, in Redis: a lease per workspace
// that one downloader holds, the newest version, and its holders. Only small
// texts go through Redis; the bytes go from instance to instance. Every call
// blocks up to the command time-out; an error means Redis cannot be asked.
class VersionBoard {
  public:
    VersionBoard(Cluster& cluster, std::chrono::milliseconds leaseLife,
                 std::chrono::milliseconds gathering);

    std::expected<Board, std::string> look(const std::string& workspace);
    // Takes the download lease of the workspace when nobody holds it: the
    // group's time then, which the download covers; none when another holds it.
    std::expected<std::optional<uint64_t>, std::string> takeLease(const std::string& workspace);
    // Extends the lease, or takes it again when Redis lost it (a restart);
    // false when another instance holds it.
    std::expected<bool, std::string> renewLease(const std::string& workspace);
    // The group's time as the lease holder's transfer from the CMS begins:
    // every invalidation sent before it is in the bytes it brings. None when
    // the lease is no longer this instance's.
    std::expected<std::optional<uint64_t>, std::string> transferBegins(
        const std::string& workspace);
    // Tells the group that the download this instance holds the lease for
    // failed; kept for a lease's life.
    void noteFailure(const std::string& workspace, const FailedDownload& failure);
    void releaseLease(const std::string& workspace);
    // Makes the version the group's newest, its announcer its one holder, and
    // tells the group; false when a version as new or newer is there already.
    std::expected<bool, std::string> announce(const VersionAnnouncement& version);
    // Adds a holder of the newest version; nothing when the digest is not the newest's.
    void addHolder(const std::string& workspace, const std::string& url, const std::string& md5);
    std::expected<std::vector<Holder>, std::string> holders(const std::string& workspace);
    // A stamp that every ask of this kind within the window shares: the first
    // takes the group's time, the others get that one, so instances asking
    // for the same sweep (an auto update, a catch-up) cost one download.
    // A stamp kept from before notBefore is not shared: a new one is taken.
    std::expected<uint64_t, std::string> sharedStamp(const std::string& workspace,
                                                     std::string_view kind,
                                                     std::chrono::milliseconds window,
                                                     uint64_t notBefore = 0);

    std::chrono::milliseconds leaseLife() const { return leaseLife_; }
    std::chrono::milliseconds gathering() const { return gathering_; }

  private:
    Cluster& cluster_;
    const std::chrono::milliseconds leaseLife_;
    const std::chrono::milliseconds gathering_;
};

}  // namespace tolvrane::cluster
