#pragma once

#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "tolvrane/base/unique_fd.hpp"

namespace tolvrane {

// The files of a cache directory being written under temporary names, so that
// a process about to end at once can remove them and leave only whole files.
class PendingFiles {
  public:
    void add(const std::string& path);
    void remove(const std::string& path);
    // Removes every file still being written.
    void removeAll();

  private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

// A file written under a temporary name and put in place only whole: written,
// synced, closed, then renamed over its name (syncDirectory makes the rename
// durable). Registered with the pending files for as long as it is written.
// One that is not put in place stays where it is unless it is abandoned.
class AtomicFile {
  public:
    AtomicFile(std::string temporaryPath, PendingFiles& pending);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    std::expected<void, std::string> open();
    std::expected<void, std::string> write(std::string_view bytes);
    // On disk and closed: a power loss after the rename leaves the whole file.
    std::expected<void, std::string> finish();
    // Renames the file over the path: finished, or still open to be synced in place.
    std::expected<void, std::string> putInPlace(const std::string& path);
    // On disk and closed, after a rename of the file unfinished.
    std::expected<void, std::string> syncInPlace(const std::string& path);
    // Removes the file, finished or not.
    void abandon();
    const std::string& path() const { return path_; }

  private:
    const std::string path_;
    PendingFiles& pending_;
    UniqueFd fd_;
    bool registered_ = true;
    off_t written_ = 0;      // since open
    off_t writtenBack_ = 0;  // where the writeback started last
};

// Makes the renames in the directory durable. Its failure fails nothing: the
// new files are in place and served already; a power loss then brings back the
// old ones at worst, whole.
void syncDirectory(const std::string& directory);

}  // namespace tolvrane
