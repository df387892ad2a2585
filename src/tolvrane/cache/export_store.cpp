#include "tolvrane/cache/export_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <mutex>

#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/base/md5.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/base/unique_fd.hpp"
#include "tolvrane/cache/atomic_file.hpp"
#include "tolvrane/cache/file_names.hpp"
#include "tolvrane/cache/version_record.hpp"
#include "tolvrane/client/curl_client.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

namespace {

// Reads the whole file from its start; false when a read fails.
bool readWhole(int fd, const std::function<void(std::string_view)>& take) {
    std::vector<char> buffer(size_t{64} * 1024);
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        take(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
}

// The variants one pass over an export makes: each a file of its own (a
// pending file) until it is put in place.
class VariantSet {
  public:
    explicit VariantSet(PendingFiles& pending) : pending_(pending) {}
    void start(ContentCoding compression, std::string path) {
        makers_.push_back(std::make_unique<VariantMaker>(compression, std::move(path), pending_));
        running_.push_back(makers_.back().get());
    }
    const std::vector<VariantMaker*>& makers() const { return running_; }
    // Stops every one unfinished and removes its file.
    void abandon() {
        for (VariantMaker* variant : running_) variant->abandon();
        running_.clear();
    }

  private:
    PendingFiles& pending_;
    std::vector<std::unique_ptr<VariantMaker>> makers_;
    std::vector<VariantMaker*> running_;
};

}  // namespace

void ExportStore::abandonDownloads() { pending_.removeAll(); }

void ExportStore::setKestUrl(std::string kestUrl) {
    std::lock_guard lock(kestUrlMutex_);
    kestUrl_ = std::move(kestUrl);
}

std::string ExportStore::kestUrl() const {
    std::lock_guard lock(kestUrlMutex_);
    return kestUrl_;
}

ExportStore::ExportStore(std::string directory, std::string kestUrl, bool compress)
    : directory_(std::move(directory)), kestUrl_(std::move(kestUrl)), compress_(compress) {
    // Before any refresh runs: what a crash left of a variant being made is
    // never finished. A download of the export itself stays, as it always has.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        if (isVariantTemporaryName(name) || isRecordTemporaryName(name)) {
            std::filesystem::remove(it->path(), ignored);
            continue;
        }
        // The export renamed over this version may not have reached the disk
        // whole: the process ended before its sync.
        auto exported = exportNameOfPrevious(name);
        if (!exported) continue;
        const std::string restored = directory_ + "/" + *exported;
        if (std::rename(it->path().c_str(), restored.c_str()) != 0) {
            logf("cached contentserver export: cannot put back the version before of {}: {}",
                 restored, errnoText(errno));
            continue;
        }
        logf(
            "cached contentserver export: {} was put in place and not yet on disk when the "
            "process ended: back to the version before it",
            restored);
    }
}

std::optional<ExportVersion> ExportStore::version(std::string_view workspace) const {
    std::lock_guard lock(versionsMutex_);
    auto it = versions_.find(workspace);
    if (it == versions_.end()) return std::nullopt;
    return it->second;
}

std::string ExportStore::getCacheFilename(std::string_view workspace) const {
    return exportFilename(directory_, workspace);
}

void ExportStore::forgetOldestUncached() {
    size_t uncached = 0;
    auto oldest = lastRefreshes_.end();
    for (auto it = lastRefreshes_.begin(); it != lastRefreshes_.end(); ++it) {
        if (versions_.contains(it->first)) continue;
        ++uncached;
        if (oldest == lastRefreshes_.end() || it->second.at < oldest->second.at) oldest = it;
    }
    if (uncached > kUncachedShown) lastRefreshes_.erase(oldest);
}

// Streams the export into the file as it arrives and returns the digest of what was written.
std::expected<std::string, std::string> ExportStore::downloadKestContentServerExport(
    AtomicFile& file, const std::string& workspace) {
    if (auto opened = file.open(); !opened) return std::unexpected(opened.error());

    std::string url = kestUrl() + "/contentserver/export?workspace=" + queryEscape(workspace);
    // Each thread keeps its handle, so its connections to the upstream are reused.
    thread_local client::CurlHandle handle = client::newCurlHandle();
    Md5 digest;
    client::CurlRequest request;
    request.url = url;
    request.followRedirects = true;
    request.maxRedirects = 9;  // the tenth redirect answer fails
    request.stallTimeoutSeconds = 60;
    long status = 0;
    request.onBody = [&](std::string_view bytes) -> std::expected<void, std::string> {
        // Only a 200 answer is stored; a failed download leaves an empty file.
        if (status == 0) curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return {};
        digest.update(bytes);
        return file.write(bytes);
    };
    auto response = client::performCurl(handle.get(), request);
    if (!response) return std::unexpected(client::requestError("GET", url, response.error()));
    if (response->status != 200) {
        return std::unexpected("unexpected status code from site contentserver export " +
                               std::to_string(response->status) + " " + response->statusText +
                               "\n");
    }
    return digest.hexDigest();
}

Variants ExportStore::putVariantsInPlace(const std::string& workspace, const std::string& digest,
                                         const std::vector<VariantMaker*>& variants) {
    Variants made;
    for (VariantMaker* variant : variants) {
        const bool gzip = variant->compression() == ContentCoding::Gzip;
        const std::string name =
            variantFilename(getCacheFilename(workspace), digest, variant->compression());
        auto finished = variant->finish();
        if (auto placed = finished ? variant->file().putInPlace(name) : finished; !placed) {
            logf("cached contentserver export: the {} variant for workspace {} is left out: {}",
                 gzip ? "gzip" : "zstd", workspace, placed.error());
            variant->file().abandon();
            continue;
        }
        (gzip ? made.gzip : made.zstd) = true;
    }
    return made;
}

Variants ExportStore::variantsThere(const std::string& workspace, const std::string& digest) const {
    Variants there;
    if (!compress()) return there;  // none are offered, whatever lies in the directory
    for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
        struct stat existing {};
        if (::stat(variantFilename(getCacheFilename(workspace), digest, coding).c_str(),
                   &existing) == 0) {
            (coding == ContentCoding::Gzip ? there.gzip : there.zstd) = true;
        }
    }
    return there;
}

Variants ExportStore::completeVariants(const std::string& workspace, int fd,
                                       const std::string& digest, Variants there,
                                       const std::string& workFilename) {
    VariantSet variants(pending_);
    for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd}) {
        const bool made = coding == ContentCoding::Gzip ? there.gzip : there.zstd;
        if (compress() && !made)
            variants.start(coding, workFilename + std::string(variantExtension(coding)));
    }
    if (variants.makers().empty()) return there;
    if (!readWhole(fd, [&](std::string_view bytes) {
            auto piece = std::make_shared<const std::string>(bytes);
            for (VariantMaker* variant : variants.makers()) variant->add(piece);
        })) {
        variants.abandon();
    }
    const Variants made = putVariantsInPlace(workspace, digest, variants.makers());
    return {made.gzip || there.gzip, made.zstd || there.zstd};
}

void ExportStore::noteVersion(const std::string& workspace, const struct stat& file,
                              const std::string& digest, Variants variants, timespec changed) {
    std::function<void(const std::string&)> tell;
    {
        std::lock_guard lock(versionsMutex_);
        ExportVersion& noted = versions_[workspace];
        if (noted.digest != digest) tell = newVersion_;
        noted = ExportVersion{FileIdentity::of(file), digest, variants, changed};
        versionChanges_.fetch_add(1, std::memory_order_release);
    }
    if (tell) tell(workspace);
}

void ExportStore::onNewVersion(std::function<void(const std::string& workspace)> listener) {
    std::lock_guard lock(versionsMutex_);
    newVersion_ = std::move(listener);
}

void ExportStore::removeStaleVariants(const std::string& workspace, const std::string& digest) {
    std::error_code ec;
    // Stepped with an error code: a failing directory read must end the loop, not throw.
    for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& entry = *it;
        const std::string name = entry.path().filename().string();
        auto made = digestOfVariantName(name, workspace);
        if (!made || *made == digest) continue;
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
    }
}

std::expected<std::string, std::string> ExportStore::currentDigest(
    const std::string& workspace) const {
    const std::string filename = getCacheFilename(workspace);
    struct stat now {};
    if (auto noted = version(workspace);
        noted && ::stat(filename.c_str(), &now) == 0 && noted->file.is(now)) {
        return noted->digest;
    }
    return md5OfFile(filename);
}

std::vector<std::string> ExportStore::exportsThere() const {
    std::vector<std::string> workspaces;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (auto workspace = workspaceOfExportName(it->path().filename().string())) {
            workspaces.push_back(std::move(*workspace));
        }
    }
    return workspaces;
}

void ExportStore::adoptRecordedExports() {
    for (const std::string& workspace : exportsThere()) {
        auto lock = refreshLocks_.lockFor(workspace);
        std::lock_guard guard(*lock);
        if (version(workspace)) continue;
        const std::string filename = getCacheFilename(workspace);
        struct stat info {};
        if (::stat(filename.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        auto recorded = recordedVersionOf(versionRecordFilename(filename), info);
        if (!recorded) {
            std::lock_guard versions(versionsMutex_);
            digestsPending_.insert(workspace);
            continue;
        }
        noteVersion(workspace, info, recorded->digest, variantsThere(workspace, recorded->digest),
                    recorded->changed);
        metrics::setExportSize(workspace, static_cast<double>(info.st_size));
    }
}

bool ExportStore::digestPending(std::string_view workspace) const {
    std::lock_guard lock(versionsMutex_);
    return digestsPending_.contains(workspace);
}

std::optional<ExportStore::Adopted> ExportStore::adoptOne(const std::string& workspace) {
    // Known or not, it is pending no more: nobody waits for it twice.
    auto settled = [&] {
        std::lock_guard lock(versionsMutex_);
        digestsPending_.erase(workspace);
    };
    const std::string filename = getCacheFilename(workspace);
    UniqueFd file{::open(filename.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        settled();
        return std::nullopt;
    }
    std::string hex;
    if (auto noted = version(workspace)) {
        // Its record named it (or a refresh put it in place meanwhile, with
        // its variants): only the variants may be missing.
        settled();
        if (!noted->file.is(info)) return std::nullopt;
        hex = noted->digest;
    } else {
        // A read for the digest, and a second one only for variants missing.
        Md5 digest;
        const bool read =
            readWhole(file.get(), [&](std::string_view bytes) { digest.update(bytes); });
        if (!read) {
            settled();
            return std::nullopt;
        }
        hex = digest.hexDigest();
        // Served with its tag from now on, with the variants an earlier run
        // made; the missing ones follow, as after a refresh.
        noteVersion(workspace, info, hex, variantsThere(workspace, hex), info.st_mtim);
        settled();
        metrics::setExportSize(workspace, static_cast<double>(info.st_size));
        // The next start need not read it again.
        if (auto written = writeVersionRecord(versionRecordFilename(filename),
                                              {{FileIdentity::of(info), hex, info.st_mtim}});
            !written)
            logf("cached contentserver export: cannot record the digest beside {}: {}", filename,
                 written.error());
    }
    return Adopted{workspace, std::move(file), info, std::move(hex)};
}

void ExportStore::readDigestNow(const std::string& workspace) {
    auto lock = refreshLocks_.lockFor(workspace);
    std::lock_guard guard(*lock);
    adoptOne(workspace);
}

void ExportStore::adoptCachedExports(const std::function<void()>& digestsKnown) {
    // Every digest first: the versions are known (to the group too) before
    // the seconds that variants of large exports take.
    std::vector<Adopted> adopted;
    for (const std::string& workspace : exportsThere()) {
        auto lock = refreshLocks_.lockFor(workspace);
        std::lock_guard guard(*lock);
        if (auto one = adoptOne(workspace)) adopted.push_back(std::move(*one));
    }
    {
        // Exports that went away meanwhile.
        std::lock_guard lock(versionsMutex_);
        digestsPending_.clear();
    }
    if (digestsKnown) digestsKnown();
    for (Adopted& one : adopted) {
        auto lock = refreshLocks_.lockFor(one.workspace);
        std::lock_guard guard(*lock);
        auto now = version(one.workspace);
        // Refreshed meanwhile: that refresh made the variants of its own version.
        if (!now || !now->file.is(one.info)) continue;
        const Variants made =
            completeVariants(one.workspace, one.file.get(), one.digest, now->variants,
                             adoptFilename(getCacheFilename(one.workspace)));
        if (made != now->variants)
            noteVersion(one.workspace, one.info, one.digest, made, now->changed);
        removeStaleVariants(one.workspace, one.digest);
    }
}

std::vector<std::string> ExportStore::workspaces() const {
    std::lock_guard lock(versionsMutex_);
    std::vector<std::string> names;
    names.reserve(versions_.size());
    for (const auto& [workspace, version] : versions_) names.push_back(workspace);
    return names;
}

std::expected<Refreshed, std::string> ExportStore::refresh(const std::string& workspace,
                                                           const std::string& requestedBy,
                                                           const ExportSource& source) {
    if (source.startLine.empty()) {
        logf("caching new kest contentserver export for workspace {}", workspace);
    } else {
        logLine(source.startLine);
    }
    const auto began = std::chrono::steady_clock::now();
    // Kept for the status, by the name the notifications use.
    status::Refresh noted;
    noted.at = std::chrono::system_clock::now();
    noted.requestedBy = requestedBy.empty() ? "anonymous" : status::shown(requestedBy);
    auto note = [&](double seconds, bool changed, const std::string& error) {
        // A name no file can have is never cached: nothing to show of it.
        if (workspace.size() > NAME_MAX) return;
        noted.seconds = seconds;
        noted.changed = changed;
        // The upstream URL may carry a password or a token.
        noted.error = status::shown(urlsByHost(error));
        std::lock_guard lock(versionsMutex_);
        lastRefreshes_[workspace] = std::move(noted);
        if (!error.empty() && !versions_.contains(workspace)) forgetOldestUncached();
    };
    const std::string cacheFilename = getCacheFilename(workspace);
    const std::string downloadFilename = tolvrane::downloadFilename(cacheFilename);
    bool dropped = false;
    // The digests of the new and the old file, or why the refresh failed.
    auto replace = [&]() -> std::expected<std::pair<std::string, std::string>, std::string> {
        // Two refreshes of one workspace would share the download file.
        auto lock = refreshLocks_.lockFor(workspace);
        std::lock_guard guard(*lock);
        // A failed download stays behind until the next one writes over it.
        AtomicFile download(downloadFilename, pending_);
        if (source.transferBegins) source.transferBegins();
        auto downloadFileHash = source.fetch ? source.fetch(download)
                                             : downloadKestContentServerExport(download, workspace);
        if (!downloadFileHash) {
            // Without an export the download is of a name the CMS may never have
            // had: kept, each name a client makes up would leave a file.
            struct stat cached {};
            if (::stat(cacheFilename.c_str(), &cached) != 0 && errno == ENOENT) download.abandon();
            return std::unexpected(downloadFileHash.error());
        }
        if (source.stillWanted && !source.stillWanted()) {
            download.abandon();
            dropped = true;
            return std::pair{std::move(*downloadFileHash), std::string()};
        }
        // The version there now, when it is still the file its digest was noted of.
        std::optional<ExportVersion> before = version(workspace);
        struct stat inPlace {};
        const bool placed = ::stat(cacheFilename.c_str(), &inPlace) == 0;
        if (before && (!placed || !before->file.is(inPlace))) before.reset();
        // Found at start and not taken in yet: its record knows its time.
        if (!before && placed) {
            if (auto recorded = recordedVersionOf(versionRecordFilename(cacheFilename), inPlace))
                before = ExportVersion{recorded->file, recorded->digest, {}, recorded->changed};
        }
        auto cacheFileHash = currentDigest(workspace);
        if (!cacheFileHash) return std::unexpected(cacheFileHash.error());
        logLine("md5 new: '" + *downloadFileHash + "', md5 old: '" + *cacheFileHash + "'");
        // Kept whole under its own name until the new bytes are on disk. With
        // no version before (or one kept from a sync that failed), the new one
        // is synced first, so that the name never points at unwritten blocks.
        // The link and the rename are in one directory: a disk that has the
        // rename has the link.
        const std::string previous = previousFilename(cacheFilename);
        const bool keptBefore =
            source.syncAfterPlacing && ::link(cacheFilename.c_str(), previous.c_str()) == 0;
        auto forgetBefore = [&] {
            if (keptBefore) ::unlink(previous.c_str());
        };
        if (!keptBefore) {
            if (auto finished = download.finish(); !finished)
                return std::unexpected(finished.error());
        }
        struct stat downloaded {};
        if (::stat(downloadFilename.c_str(), &downloaded) != 0) {
            forgetBefore();
            return std::unexpected("stat " + downloadFilename + ": " + errnoText(errno));
        }
        // The same bytes are the same version: its time stays. New bytes are
        // at least a second later than the version they replace, as
        // Last-Modified counts whole seconds: two versions within one second
        // would otherwise share it, and If-Modified-Since take one for the other.
        timespec changed = downloaded.st_mtim;
        if (before && before->digest == *downloadFileHash) {
            changed = before->changed;
        } else if (before && changed.tv_sec <= before->changed.tv_sec) {
            changed = {before->changed.tv_sec + 1, 0};
        }
        // Recorded before the rename, for the file renamed and for the one
        // there now: whichever a crash leaves under the name, a start knows
        // its digest without reading it.
        std::vector<RecordedVersion> recorded{
            {FileIdentity::of(downloaded), *downloadFileHash, changed}};
        if (before) recorded.push_back({before->file, before->digest, before->changed});
        if (auto written = writeVersionRecord(versionRecordFilename(cacheFilename), recorded);
            !written)
            logf("cached contentserver export: cannot record the digest beside {}: {}",
                 cacheFilename, written.error());
        if (auto placed = download.putInPlace(cacheFilename); !placed) {
            forgetBefore();
            return std::unexpected(placed.error());
        }
        // One kept from an unsynced version is outdated by this synced one.
        if (!keptBefore) ::unlink(previous.c_str());
        // A new version is answered at once, plain until its variants are made
        // from it (their names carry its digest, so no answer mixes two versions);
        // the same content keeps the variants it has.
        const Variants there = variantsThere(workspace, *downloadFileHash);
        noteVersion(workspace, downloaded, *downloadFileHash, there, changed);
        if (source.placed) {
            source.placed(Refreshed{.changed = *downloadFileHash != *cacheFileHash,
                                    .digest = *downloadFileHash,
                                    .size = static_cast<uint64_t>(downloaded.st_size)});
        }
        if (keptBefore) {
            if (auto synced = download.syncInPlace(cacheFilename); synced) {
                forgetBefore();
            } else {
                logf(
                    "cached contentserver export: {}; the version before stays for a start to "
                    "put back",
                    synced.error());
            }
        }
        UniqueFd file{::open(cacheFilename.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat opened {};
        // Unless the file was replaced by hand in between: variants of it would carry the wrong
        // digest.
        if (file && ::fstat(file.get(), &opened) == 0 && FileIdentity::of(downloaded).is(opened)) {
            const Variants made =
                completeVariants(workspace, file.get(), *downloadFileHash, there, downloadFilename);
            if (made != there) noteVersion(workspace, downloaded, *downloadFileHash, made, changed);
        }
        syncDirectory(directory_);
        removeStaleVariants(workspace, *downloadFileHash);
        return std::pair{std::move(*downloadFileHash), std::move(*cacheFileHash)};
    };
    auto digests = replace();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!digests) {
        metrics::countRefresh(metrics::RefreshOutcome::Failed, took.count());
        note(took.count(), false, digests.error());
        return std::unexpected(digests.error());
    }
    if (dropped) return Refreshed{.digest = std::move(digests->first), .dropped = true};
    struct stat info {};
    uint64_t size = 0;
    if (::stat(cacheFilename.c_str(), &info) == 0) {
        size = static_cast<uint64_t>(info.st_size);
        metrics::setExportSize(workspace, static_cast<double>(info.st_size));
    }
    bool changed = digests->first != digests->second;
    metrics::countRefresh(
        changed ? metrics::RefreshOutcome::Changed : metrics::RefreshOutcome::Unchanged,
        took.count());
    note(took.count(), changed, {});
    return Refreshed{.changed = changed, .digest = std::move(digests->first), .size = size};
}

void ExportStore::describe(status::Snapshot& snapshot) const {
    std::map<std::string, ExportVersion, std::less<>> versions;
    std::map<std::string, status::Refresh> refreshes;
    {
        // Copied only: the export answers take this lock too.
        std::lock_guard lock(versionsMutex_);
        versions = versions_;
        refreshes = lastRefreshes_;
    }
    for (auto& [workspace, refresh] : refreshes)
        status::workspace(snapshot, workspace).lastRefresh = std::move(refresh);
    // The sizes of the variants are looked at outside the lock: no refresh waits for the page.
    for (const auto& [workspace, version] : versions) {
        status::Export exported;
        exported.etag = "\"" + version.digest + "\"";
        exported.size = static_cast<uint64_t>(version.file.size);
        exported.time = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(version.changed.tv_sec) +
                std::chrono::nanoseconds(version.changed.tv_nsec)));
        const std::string filename = getCacheFilename(workspace);
        auto addVariant = [&](bool there, ContentCoding coding, const char* name) {
            struct stat info {};
            const std::string variant = variantFilename(filename, version.digest, coding);
            if (there && ::stat(variant.c_str(), &info) == 0)
                exported.variants.push_back({name, static_cast<uint64_t>(info.st_size)});
        };
        addVariant(version.variants.gzip, ContentCoding::Gzip, "gzip");
        addVariant(version.variants.zstd, ContentCoding::Zstd, "zstd");
        status::workspace(snapshot, workspace).exported = std::move(exported);
    }
}

}  // namespace tolvrane
