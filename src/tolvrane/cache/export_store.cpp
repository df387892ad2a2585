#include "tolvrane/cache/export_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/base/md5.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/base/unique_fd.hpp"
#include "tolvrane/client/curl_client.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

namespace {

// Writes every byte or reports why not.
std::expected<void, std::string> writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("write " + path + ": " + errnoText(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Makes a rename in the directory durable. Its failure does not fail the refresh:
// the new export is in place and served already, and a failed refresh would keep
// the hooks from hearing of a change that the next refresh no longer sees. A power
// loss then brings back the old export at worst, whole.
void syncDirectory(const std::string& directory) {
    UniqueFd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir) ::fsync(dir.get());
}

std::mutex downloadsMutex;
std::set<std::string> downloadsInFlight;

// Registers a download file for the time of a download.
class DownloadInFlight {
  public:
    explicit DownloadInFlight(std::string path) : path_(std::move(path)) {
        std::lock_guard lock(downloadsMutex);
        downloadsInFlight.insert(path_);
    }
    ~DownloadInFlight() {
        std::lock_guard lock(downloadsMutex);
        downloadsInFlight.erase(path_);
    }
    DownloadInFlight(const DownloadInFlight&) = delete;
    DownloadInFlight& operator=(const DownloadInFlight&) = delete;

  private:
    std::string path_;
};

// The variants one pass over an export makes: each a file of its own (removed
// by abandonDownloads) until it is put in place.
class VariantSet {
  public:
    void start(Compression compression, std::string path) {
        files_.push_back(std::make_unique<DownloadInFlight>(path));
        makers_.push_back(std::make_unique<VariantMaker>(compression, std::move(path)));
        running_.push_back(makers_.back().get());
    }
    const std::vector<VariantMaker*>& makers() const { return running_; }
    // Stops every one unfinished and removes its file.
    void abandon() {
        for (VariantMaker* variant : running_) {
            variant->abandon();
            ::unlink(variant->path().c_str());
        }
        running_.clear();
    }

  private:
    std::vector<std::unique_ptr<DownloadInFlight>>
        files_;  // unregistered last, after the makers stopped
    std::vector<std::unique_ptr<VariantMaker>> makers_;
    std::vector<VariantMaker*> running_;
};

}  // namespace

void abandonDownloads() {
    std::lock_guard lock(downloadsMutex);
    for (const std::string& path : downloadsInFlight) ::unlink(path.c_str());
}

ExportStore::ExportStore(std::string directory, std::string kestUrl, bool compress)
    : directory_(std::move(directory)), kestUrl_(std::move(kestUrl)), compress_(compress) {}

std::optional<ExportVersion> ExportStore::version(std::string_view workspace) const {
    std::lock_guard lock(versionsMutex_);
    auto it = versions_.find(workspace);
    if (it == versions_.end()) return std::nullopt;
    return it->second;
}

std::string ExportStore::getCacheFilename(std::string_view workspace) const {
    return directory_ + "/contentserver-export-" + std::string(workspace) + ".json";
}

std::shared_ptr<std::mutex> ExportStore::refreshLock(const std::string& workspace) {
    std::lock_guard lock(refreshLocksMutex_);
    auto& entry = refreshLocks_[workspace];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

// Streams the export into the file as it arrives and returns the digest of what was written.
std::expected<std::string, std::string> ExportStore::downloadKestContentServerExport(
    const std::string& filename, const std::string& workspace,
    const std::vector<VariantMaker*>& variants) {
    UniqueFd file{::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!file) return std::unexpected("open " + filename + ": " + errnoText(errno));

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
        return writeAll(file.get(), bytes, filename);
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
    if (::fsync(file.get()) != 0)
        return std::unexpected("sync " + filename + ": " + errnoText(errno));
    if (::close(file.release()) != 0) {
        return std::unexpected("close " + filename + ": " + errnoText(errno));
    }
    return digest.hexDigest();
}

std::pair<bool, bool> ExportStore::putVariantsInPlace(const std::string& workspace,
                                                      const std::string& digest, bool unchanged,
                                                      const std::vector<VariantMaker*>& variants) {
    std::pair<bool, bool> made{false, false};
    for (VariantMaker* variant : variants) {
        const bool gzip = variant->compression() == Compression::Gzip;
        const std::string name =
            variantFilename(getCacheFilename(workspace), digest, variant->compression());
        auto finished = variant->finish();
        struct stat existing {};
        if (finished && unchanged && ::stat(name.c_str(), &existing) == 0) {
            ::unlink(variant->path().c_str());
        } else if (!finished || std::rename(variant->path().c_str(), name.c_str()) != 0) {
            logf("cached contentserver export: the {} variant for workspace {} is left out: {}",
                 gzip ? "gzip" : "zstd", workspace,
                 finished ? "rename " + name + ": " + errnoText(errno) : finished.error());
            ::unlink(variant->path().c_str());
            continue;
        }
        (gzip ? made.first : made.second) = true;
    }
    return made;
}

void ExportStore::noteVersion(const std::string& workspace, const struct stat& file,
                              const std::string& digest, std::pair<bool, bool> variants) {
    std::lock_guard lock(versionsMutex_);
    versions_[workspace] =
        ExportVersion{FileIdentity::of(file), digest, variants.first, variants.second};
}

void ExportStore::removeStaleVariants(const std::string& workspace, const std::string& digest) {
    const std::string prefix = "contentserver-export-" + workspace + ".json.";
    std::error_code ec;
    // Stepped with an error code: a failing directory read must end the loop, not throw.
    for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& entry = *it;
        std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        size_t dot = rest.find('.');
        std::string_view extension = dot == std::string_view::npos ? "" : rest.substr(dot);
        if (dot != 32 || (extension != ".gz" && extension != ".zst") ||
            rest.substr(0, 32) == digest)
            continue;
        if (rest.substr(0, 32).find_first_not_of("0123456789abcdef") != std::string_view::npos)
            continue;
        std::error_code ignored;
        std::filesystem::remove(entry.path(), ignored);
    }
}

void ExportStore::adoptCachedExports() {
    const std::string prefix = "contentserver-export-", suffix = ".json";
    std::vector<std::string> workspaces;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix)) {
            workspaces.push_back(
                name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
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
        VariantSet variants;
        std::pair<bool, bool> there{false, false};  // made by an earlier run
        for (Compression compression : {Compression::Gzip, Compression::Zstd}) {
            if (!compress_) break;
            struct stat existing {};
            if (::stat(variantFilename(filename, hex, compression).c_str(), &existing) == 0) {
                (compression == Compression::Gzip ? there.first : there.second) = true;
                continue;
            }
            variants.start(compression,
                           filename + ".adopt" + std::string(variantExtension(compression)));
        }
        if (!variants.makers().empty() && !readFile([&](std::string_view bytes) {
                auto piece = std::make_shared<const std::string>(bytes);
                for (VariantMaker* variant : variants.makers()) variant->add(piece);
            })) {
            variants.abandon();
        }
        auto made = putVariantsInPlace(workspace, hex, true, variants.makers());
        noteVersion(workspace, info, hex, {made.first || there.first, made.second || there.second});
        removeStaleVariants(workspace, hex);
    }
}

std::expected<Refreshed, std::string> ExportStore::refresh(const std::string& workspace) {
    logf("caching new kest contentserver export for workspace {}", workspace);
    const auto began = std::chrono::steady_clock::now();
    const std::string cacheFilename = getCacheFilename(workspace);
    const std::string downloadFilename = cacheFilename + ".download";
    // The digests of the new and the old file, or why the refresh failed.
    auto replace = [&]() -> std::expected<std::pair<std::string, std::string>, std::string> {
        // Two refreshes of one workspace would share the download file.
        auto lock = refreshLock(workspace);
        std::lock_guard guard(*lock);
        DownloadInFlight registered(downloadFilename);
        // Made while the export downloads; each is its own file until it is put in place.
        VariantSet variants;
        for (Compression compression : {Compression::Gzip, Compression::Zstd}) {
            if (compress_)
                variants.start(compression,
                               downloadFilename + std::string(variantExtension(compression)));
        }
        auto downloadFileHash =
            downloadKestContentServerExport(downloadFilename, workspace, variants.makers());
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
        if (::stat(downloadFilename.c_str(), &downloaded) != 0 ||
            std::rename(downloadFilename.c_str(), cacheFilename.c_str()) != 0) {
            return std::unexpected("rename " + downloadFilename + " " + cacheFilename + ": " +
                                   errnoText(errno));
        }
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
