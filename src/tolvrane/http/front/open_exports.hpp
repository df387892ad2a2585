#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tolvrane/base/unique_fd.hpp"

namespace tolvrane::http {

// An export file as one answer sends it: the descriptor stays open while the
// answer needs it, whatever is renamed over the name meanwhile.
struct ExportFile {
    std::shared_ptr<const UniqueFd> fd;
    struct stat info {};
};

// Why an export file cannot be had: errno, and whether it was its fstat that failed.
struct ExportFileError {
    int number = 0;
    bool info = false;
};

// The export files held open between answers, so an answer costs one stat
// instead of open, fstat and close. The stat also notices a file that was
// renamed over, replaced or removed since: the name is then opened anew.
class OpenExports {
  public:
    // Takes the last descriptor of a file that is let go. Closing the last
    // one of a file that was renamed over frees the file, which takes a while
    // for a large one: the server closes them on a thread that serves no
    // connection. Without a closer they are closed where they are let go.
    using Closer = std::function<void(UniqueFd)>;
    explicit OpenExports(Closer closer = {}) : closer_(std::move(closer)) {}

    // The file now at the path, or why it cannot be had. Held under the slot
    // (the path itself when none is given): a file whose name changes from
    // version to version, as a variant's, takes the place of the one before.
    std::expected<ExportFile, ExportFileError> open(const std::string& path,
                                                    const std::string& slot = {});
    // Lets go of what the slot holds.
    void release(const std::string& slot);

  private:
    std::shared_ptr<const UniqueFd> share(UniqueFd fd) const;

    struct Held {
        std::string path;
        ExportFile file;
    };
    const Closer closer_;
    std::mutex mutex_;
    // Only names that exist are held, at most one per slot, so this grows with the workspaces.
    std::unordered_map<std::string, Held> held_;
};

}  // namespace tolvrane::http
