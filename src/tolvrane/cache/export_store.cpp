#include "tolvrane/cache/export_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/base/md5.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/base/unique_fd.hpp"
#include "tolvrane/cache/atomic_file.hpp"
#include "tolvrane/cache/file_names.hpp"
#include "tolvrane/client/curl_client.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

namespace {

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

ExportStore::ExportStore(std::string directory, std::string kestUrl, bool compress)
    : directory_(std::move(directory)), kestUrl_(std::move(kestUrl)), compress_(compress) {}

std::optional<ExportVersion> ExportStore::version(std::string_view workspace) const {
    std::lock_guard lock(versionsMutex_);
    auto it = versions_.find(workspace);
    if (it == versions_.end()) return std::nullopt;
    return it->second;
}

std::string ExportStore::getCacheFilename(std::string_view workspace) const {
    return exportFilename(directory_, workspace);
}

std::shared_ptr<std::mutex> ExportStore::refreshLock(const std::string& workspace) {
    std::lock_guard lock(refreshLocksMutex_);
    auto& entry = refreshLocks_[workspace];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

// Streams the export into the file as it arrives and returns the digest of what was written.
std::expected<std::string, std::string> ExportStore::downloadKestContentServerExport(
    AtomicFile& file, const std::string& workspace, const std::vector<VariantMaker*>& variants) {
    if (auto opened = file.open(); !opened) return std::unexpected(opened.error());

    std::string url = kestUrl_ + "/contentserver/export?workspace=" + queryEscape(workspace);
    // Each thread keeps its handle, so its connections to the upstream are reused.
    thread_local client::CurlHandle handle = client::newCurlHandle();
    Md5 digest;
    client::CurlRequest request;
    request.url = url;
    request.followRedirects = true;
    request.maxRedirects = 9;  // the tenth redirect answer fails
    request.stallTimeoutSeconds = 60;
    long status = 0;
    // The variants get the bytes in pieces large enough that handing them over
    // costs little, and small enough for the heap to reuse their memory (larger
    // blocks are mapped and faulted in anew each time).
    constexpr size_t kPiece = 64 * 1024;
    auto newPiece = [&] {
        auto piece = std::make_shared<std::string>();
        piece->reserve(kPiece + CURL_MAX_WRITE_SIZE);
        return piece;
    };
    auto pending = newPiece();
    auto handOver = [&] {
        for (VariantMaker* variant : variants) variant->add(pending);
        pending = newPiece();
    };
    request.onBody = [&](std::string_view bytes) -> std::expected<void, std::string> {
        // Only a 200 answer is stored; a failed download leaves an empty file.
        if (status == 0) curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return {};
        digest.update(bytes);
        if (!variants.empty()) {
            pending->append(bytes);
            if (pending->size() >= kPiece) handOver();
        }
        return file.write(bytes);
    };
    auto response = client::performCurl(handle.get(), request);
    if (!response) return std::unexpected(client::requestError("GET", url, response.error()));
    if (response->status != 200) {
        return std::unexpected("unexpected status code from site contentserver export " +
                               std::to_string(response->status) + " " + response->statusText +
                               "\n");
    }
    if (!pending->empty()) handOver();
    // On disk before the rename makes it the export: a power loss must leave the
    // old export or the new one, never a name that points at unwritten blocks.
    if (auto finished = file.finish(); !finished) return std::unexpected(finished.error());
    return digest.hexDigest();
}

Variants ExportStore::putVariantsInPlace(const std::string& workspace, const std::string& digest,
                                         bool unchanged,
                                         const std::vector<VariantMaker*>& variants) {
    Variants made{false, false};
    for (VariantMaker* variant : variants) {
        const bool gzip = variant->compression() == ContentCoding::Gzip;
        const std::string name =
            variantFilename(getCacheFilename(workspace), digest, variant->compression());
        auto finished = variant->finish();
        struct stat existing {};
        if (finished && unchanged && ::stat(name.c_str(), &existing) == 0) {
            variant->file().abandon();
        } else if (auto placed = finished ? variant->file().putInPlace(name) : finished; !placed) {
            logf("cached contentserver export: the {} variant for workspace {} is left out: {}",
                 gzip ? "gzip" : "zstd", workspace, placed.error());
            variant->file().abandon();
            continue;
        }
        (gzip ? made.gzip : made.zstd) = true;
    }
    return made;
}

void ExportStore::noteVersion(const std::string& workspace, const struct stat& file,
                              const std::string& digest, Variants variants) {
    std::lock_guard lock(versionsMutex_);
    versions_[workspace] = ExportVersion{FileIdentity::of(file), digest, variants};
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

void ExportStore::adoptCachedExports() {
    std::vector<std::string> workspaces;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (auto workspace = workspaceOfExportName(it->path().filename().string())) {
            workspaces.push_back(std::move(*workspace));
        }
    }
    for (const std::string& workspace : workspaces) {
        auto lock = refreshLock(workspace);
        std::lock_guard guard(*lock);
        if (version(workspace)) continue;  // refreshed meanwhile
        const std::string filename = getCacheFilename(workspace);
        UniqueFd file{::open(filename.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat info {};
        if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // A read for the digest, and a second one only for variants missing.
        auto readFile = [&](const auto& take) {
            std::vector<char> buffer(64 * 1024);
            if (::lseek(file.get(), 0, SEEK_SET) != 0) return false;
            while (true) {
                ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return n == 0;
                take(std::string_view(buffer.data(), static_cast<size_t>(n)));
            }
        };
        Md5 digest;
        if (!readFile([&](std::string_view bytes) { digest.update(bytes); })) continue;
        const std::string hex = digest.hexDigest();
        VariantSet variants(pending_);
        Variants there{false, false};  // made by an earlier run
        for (ContentCoding compression : {ContentCoding::Gzip, ContentCoding::Zstd}) {
            if (!compress_) break;
            struct stat existing {};
            if (::stat(variantFilename(filename, hex, compression).c_str(), &existing) == 0) {
                (compression == ContentCoding::Gzip ? there.gzip : there.zstd) = true;
                continue;
            }
            variants.start(compression,
                           adoptFilename(filename) + std::string(variantExtension(compression)));
        }
        if (!variants.makers().empty() && !readFile([&](std::string_view bytes) {
                auto piece = std::make_shared<const std::string>(bytes);
                for (VariantMaker* variant : variants.makers()) variant->add(piece);
            })) {
            variants.abandon();
        }
        auto made = putVariantsInPlace(workspace, hex, true, variants.makers());
        noteVersion(workspace, info, hex, {made.gzip || there.gzip, made.zstd || there.zstd});
        removeStaleVariants(workspace, hex);
    }
}

std::expected<Refreshed, std::string> ExportStore::refresh(const std::string& workspace) {
    logf("caching new kest contentserver export for workspace {}", workspace);
    const auto began = std::chrono::steady_clock::now();
    const std::string cacheFilename = getCacheFilename(workspace);
    const std::string downloadFilename = tolvrane::downloadFilename(cacheFilename);
    // The digests of the new and the old file, or why the refresh failed.
    auto replace = [&]() -> std::expected<std::pair<std::string, std::string>, std::string> {
        // Two refreshes of one workspace would share the download file.
        auto lock = refreshLock(workspace);
        std::lock_guard guard(*lock);
        // A failed download stays behind until the next one writes over it.
        AtomicFile download(downloadFilename, pending_);
        // Made while the export downloads; each is its own file until it is put in place.
        VariantSet variants(pending_);
        for (ContentCoding compression : {ContentCoding::Gzip, ContentCoding::Zstd}) {
            if (compress_)
                variants.start(compression,
                               downloadFilename + std::string(variantExtension(compression)));
        }
        auto downloadFileHash =
            downloadKestContentServerExport(download, workspace, variants.makers());
        if (!downloadFileHash) {
            variants.abandon();
            return std::unexpected(downloadFileHash.error());
        }
        auto cacheFileHash = md5OfFile(cacheFilename);
        if (!cacheFileHash) {
            variants.abandon();
            return std::unexpected(cacheFileHash.error());
        }
        logLine("md5 new: '" + *downloadFileHash + "', md5 old: '" + *cacheFileHash + "'");
        // The variants go first: their names carry the digest, so no answer can
        // take them for the export still in place.
        auto made = putVariantsInPlace(workspace, *downloadFileHash,
                                       *downloadFileHash == *cacheFileHash, variants.makers());
        struct stat downloaded {};
        if (::stat(downloadFilename.c_str(), &downloaded) != 0) {
            return std::unexpected("stat " + downloadFilename + ": " + errnoText(errno));
        }
        if (auto placed = download.putInPlace(cacheFilename); !placed)
            return std::unexpected(placed.error());
        noteVersion(workspace, downloaded, *downloadFileHash, made);
        syncDirectory(directory_);
        removeStaleVariants(workspace, *downloadFileHash);
        return std::pair{std::move(*downloadFileHash), std::move(*cacheFileHash)};
    };
    auto digests = replace();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!digests) {
        metrics::countRefresh(metrics::RefreshOutcome::Failed, took.count());
        return std::unexpected(digests.error());
    }
    struct stat info {};
    if (::stat(cacheFilename.c_str(), &info) == 0) {
        metrics::setExportSize(workspace, static_cast<double>(info.st_size));
    }
    bool changed = digests->first != digests->second;
    metrics::countRefresh(
        changed ? metrics::RefreshOutcome::Changed : metrics::RefreshOutcome::Unchanged,
        took.count());
    return Refreshed{changed, std::move(digests->first)};
}

}  // namespace tolvrane
