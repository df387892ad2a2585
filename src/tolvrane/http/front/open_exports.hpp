#pragma once

#include <sys/stat.h>

#include <expected>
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
    // The file now at the path, or why it cannot be had.
    std::expected<ExportFile, ExportFileError> open(const std::string& path);

private:
    std::mutex mutex_;
    // Only names that exist are held, so this grows with the cache directory.
    std::unordered_map<std::string, ExportFile> held_;
};

}  // namespace tolvrane::http
