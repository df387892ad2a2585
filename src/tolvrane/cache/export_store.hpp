#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvrane/base/file_identity.hpp"
#include "tolvrane/base/named_locks.hpp"
#include "tolvrane/base/unique_fd.hpp"
#include "tolvrane/cache/export_variants.hpp"
#include "tolvrane/ops/status.hpp"

namespace tolvrane {

// What a refresh left in the cache.
struct Refreshed {
    bool changed = false;  // the new export's digest differs from the old one's
    std::string digest;    // MD5 of the new export, in hex
    uint64_t size = 0;
    bool dropped = false;  // whole, but no longer wanted: nothing was put in place
};

// Where a refresh takes the export from when not from the CMS, and whether
// the bytes it brought are still wanted.
struct ExportSource {
    // Writes the export into the file (opening it as often as it starts over)
    // and returns its digest; the refresh syncs the file. Empty: the CMS.
    std::function<std::expected<std::string, std::string>(AtomicFile&)> fetch;
    // Asked with the bytes whole, before they are put in place: false drops
    // them. Empty: always.
    std::function<bool()> stillWanted;
    // Called as the transfer begins, once this is the workspace's one refresh.
    std::function<void()> transferBegins;
    // The line the refresh starts with; empty: the CMS's.
    std::string startLine;
    // Called once the new export is in place and answered, before its variants
    // are made (which can take a second for a large export).
    std::function<void(const Refreshed&)> placed;
    // The bytes are those of a version the group knows: renamed into place and
    // answered before they are synced, the version before kept under a name
    // of its own until they are on disk. A start after a crash in between
    // puts that one back, as a crash before the rename would have left it;
    // the group gives the newer one again.
    bool syncAfterPlacing = false;
};

// The version of a workspace's export now in the cache: which file it is, its
// digest, and the compressed variants made of it.
struct ExportVersion {
    FileIdentity file;
    std::string digest;
    Variants variants;
    // When its bytes last changed (its Last-Modified): a refresh that brings
    // the same bytes keeps it. The file's own time is when it was put in place.
    timespec changed{};
};

// The export files of the workspaces in the cache directory, and their refresh:
// download beside the export (compressing into the variants as it arrives),
// compare the digests, rename the variants and then the export into place.
class ExportStore {
  public:
    // Removes what a crash left of variants being made in the directory, and
    // puts back the version before of an export that was not yet on disk.
    ExportStore(std::string directory, std::string kestUrl, bool compress);

    // From a reloaded configuration: refreshes begun before go on as they began.
    void setKestUrl(std::string kestUrl);
    void setCompress(bool compress) { compress_.store(compress, std::memory_order_relaxed); }

    std::string getCacheFilename(std::string_view workspace) const;
    // Downloads the workspace's export and puts it in place; one refresh of a
    // workspace at a time. Blocks. Who asked for it is kept for the status.
    std::expected<Refreshed, std::string> refresh(const std::string& workspace,
                                                  const std::string& requestedBy = {},
                                                  const ExportSource& source = {});
    // The version of the workspace's export the last refresh put in place.
    std::optional<ExportVersion> version(std::string_view workspace) const;
    // Counts the changes of the versions: a version read before the count
    // last moved may have been replaced since. Read without a lock.
    uint64_t versionChanges() const { return versionChanges_.load(std::memory_order_acquire); }
    // The workspaces whose export is in place.
    std::vector<std::string> workspaces() const;
    // Takes in the exports found in the cache directory at start whose record
    // beside them names them: their digest is known without a read of the
    // export. Quick (a stat and a small read each): done before serving.
    void adoptRecordedExports();
    // Takes in the other exports found in the cache directory at start
    // (their digests are read), and makes the variants that are missing.
    // Blocks for as long as that takes; tells once every digest is known,
    // before the variants.
    void adoptCachedExports(const std::function<void()>& digestsKnown = {});
    // Whether the workspace's export was found at start and its digest is
    // not known yet: an answer waits for it rather than go without its tag.
    bool digestPending(std::string_view workspace) const;
    // Reads the digest of such an export now, unless it is known; blocks.
    void readDigestNow(const std::string& workspace);
    // Removes the files of refreshes still running, so a process that ends
    // now leaves only whole export files behind.
    void abandonDownloads();
    // Called, on the refreshing thread, each time a workspace's export with a
    // digest other than the one before is in place (not for its variants).
    void onNewVersion(std::function<void(const std::string& workspace)> listener);
    // Adds each workspace's export and last refresh to the status.
    void describe(status::Snapshot& snapshot) const;

  private:
    std::expected<std::string, std::string> downloadKestContentServerExport(
        AtomicFile& file, const std::string& workspace);
    // Renames the variants made of the export with this digest to their names;
    // which of them are there now.
    Variants putVariantsInPlace(const std::string& workspace, const std::string& digest,
                                const std::vector<VariantMaker*>& variants);
    // The variants of the export with this digest in the directory; none without compress.
    Variants variantsThere(const std::string& workspace, const std::string& digest) const;
    // Makes the variants not there yet by one more read of the export (open at
    // fd), under temporary names made from workFilename; which there are then.
    Variants completeVariants(const std::string& workspace, int fd, const std::string& digest,
                              Variants there, const std::string& workFilename);
    void removeStaleVariants(const std::string& workspace, const std::string& digest);
    // The digest of the export file now: the noted one while the file is the
    // one noted, else read from the file ("" when there is none).
    std::expected<std::string, std::string> currentDigest(const std::string& workspace) const;
    void noteVersion(const std::string& workspace, const struct stat& file,
                     const std::string& digest, Variants variants, timespec changed);
    // The workspaces with an export file in the directory.
    std::vector<std::string> exportsThere() const;
    // An export found at start, open, with its digest noted.
    struct Adopted {
        std::string workspace;
        UniqueFd file;
        struct stat info;
        std::string digest;
    };
    // Notes the digest of the workspace's export found at start, read from it
    // unless known; none when there is no such export, or another version
    // was put in place meanwhile. Under the workspace's refresh lock.
    std::optional<Adopted> adoptOne(const std::string& workspace);
    // Failed first fetches of names that have no export are kept for the
    // status, the latest kUncachedShown of them: any client can make up names.
    static constexpr size_t kUncachedShown = 64;
    void forgetOldestUncached();  // under versionsMutex_

    // Where the next download goes, with or without variants: a reload may change them.
    std::string kestUrl() const;
    bool compress() const { return compress_.load(std::memory_order_relaxed); }

    const std::string directory_;
    mutable std::mutex kestUrlMutex_;
    std::string kestUrl_;  // under kestUrlMutex_
    std::atomic<bool> compress_;
    mutable std::mutex versionsMutex_;
    std::map<std::string, ExportVersion, std::less<>> versions_;
    std::atomic<uint64_t> versionChanges_{0};  // moved under versionsMutex_
    NamedLocks refreshLocks_;                  // one refresh of a workspace at a time
    PendingFiles pending_;                     // the download and variant files being written
    std::function<void(const std::string& workspace)> newVersion_;  // under versionsMutex_
    std::map<std::string, status::Refresh> lastRefreshes_;          // under versionsMutex_
    std::set<std::string, std::less<>> digestsPending_;             // under versionsMutex_
};

}  // namespace tolvrane
