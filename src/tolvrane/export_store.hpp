#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvrane {

// What a refresh left in the cache.
struct Refreshed {
    bool changed = false;  // the new export's digest differs from the old one's
    std::string digest;    // MD5 of the new export, in hex
};

// The export files of the workspaces in the cache directory, and their refresh:
// download beside the export, compare the digests, rename over it.
class ExportStore {
public:
    ExportStore(std::string directory, std::string kestUrl);

    std::string getCacheFilename(std::string_view workspace) const;
    // Downloads the workspace's export and puts it in place; one refresh of a
    // workspace at a time. Blocks.
    std::expected<Refreshed, std::string> refresh(const std::string& workspace);

private:
    std::expected<std::string, std::string> downloadKestContentServerExport(const std::string& filename,
                                                                           const std::string& workspace);
    std::shared_ptr<std::mutex> refreshLock(const std::string& workspace);

    const std::string directory_;
    const std::string kestUrl_;
    std::mutex refreshLocksMutex_;
    std::map<std::string, std::shared_ptr<std::mutex>> refreshLocks_;
};

// Removes the download files of refreshes still running, so a process that
// ends now leaves only whole export files behind.
void abandonDownloads();

}  // namespace tolvrane
