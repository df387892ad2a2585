#include "tolvrane/export_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>

#include "tolvrane/base/log.hpp"
#include "tolvrane/base/md5.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/base/unique_fd.hpp"
#include "tolvrane/http/upstream/curl_client.hpp"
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

}  // namespace

void abandonDownloads() {
    std::lock_guard lock(downloadsMutex);
    for (const std::string& path : downloadsInFlight) ::unlink(path.c_str());
}

ExportStore::ExportStore(std::string directory, std::string kestUrl)
    : directory_(std::move(directory)), kestUrl_(std::move(kestUrl)) {}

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
    const std::string& filename, const std::string& workspace) {
    UniqueFd file{::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!file) return std::unexpected("open " + filename + ": " + errnoText(errno));

    std::string url = kestUrl_ + "/contentserver/export?workspace=" +
                      queryEscape(workspace);
    // Each thread keeps its handle, so its connections to the upstream are reused.
    thread_local http::CurlHandle handle = http::newCurlHandle();
    Md5 digest;
    http::CurlRequest request;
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
        return writeAll(file.get(), bytes, filename);
    };
    auto response = http::performCurl(handle.get(), request);
    if (!response) return std::unexpected(http::requestError("GET", url, response.error()));
    if (response->status != 200) {
        return std::unexpected("unexpected status code from site contentserver export " +
                               std::to_string(response->status) + " " + response->statusText + "\n");
    }
    // On disk before the rename makes it the export: a power loss must leave the
    // old export or the new one, never a name that points at unwritten blocks.
    if (::fsync(file.get()) != 0) return std::unexpected("sync " + filename + ": " + errnoText(errno));
    if (::close(file.release()) != 0) {
        return std::unexpected("close " + filename + ": " + errnoText(errno));
    }
    return digest.hexDigest();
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
        auto downloadFileHash = downloadKestContentServerExport(downloadFilename, workspace);
        if (!downloadFileHash) return std::unexpected(downloadFileHash.error());
        auto cacheFileHash = md5OfFile(cacheFilename);
        if (!cacheFileHash) return std::unexpected(cacheFileHash.error());
        logLine("md5 new: '" + *downloadFileHash + "', md5 old: '" + *cacheFileHash + "'");
        if (std::rename(downloadFilename.c_str(), cacheFilename.c_str()) != 0) {
            return std::unexpected("rename " + downloadFilename + " " + cacheFilename + ": " +
                                   errnoText(errno));
        }
        syncDirectory(directory_);
        return std::pair{std::move(*downloadFileHash), std::move(*cacheFileHash)};
    };
    auto digests = replace();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (!digests) {
        metrics::countRefresh(metrics::RefreshOutcome::Failed, took.count());
        return std::unexpected(digests.error());
    }
    struct stat info{};
    if (::stat(cacheFilename.c_str(), &info) == 0) {
        metrics::setExportSize(workspace, static_cast<double>(info.st_size));
    }
    bool changed = digests->first != digests->second;
    metrics::countRefresh(changed ? metrics::RefreshOutcome::Changed : metrics::RefreshOutcome::Unchanged,
                          took.count());
    return Refreshed{changed, std::move(digests->first)};
}

}  // namespace tolvrane
