#include "tolvrane/http/front/open_exports.hpp"

#include <fcntl.h>

#include <cerrno>

namespace tolvrane::http {

std::expected<ExportFile, ExportFileError> OpenExports::open(const std::string& path) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) {
        const int error = errno;
        std::lock_guard lock(mutex_);
        held_.erase(path);
        return std::unexpected(ExportFileError{error});
    }
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(path);
        if (it != held_.end() && it->second.info.st_ino == now.st_ino && it->second.info.st_dev == now.st_dev) {
            // The same file; its length and date as they are now.
            return ExportFile{it->second.fd, now};
        }
    }
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return std::unexpected(ExportFileError{errno});
    ExportFile file;
    // Length and date from the descriptor itself: the name may have moved on already.
    if (::fstat(fd.get(), &file.info) != 0) return std::unexpected(ExportFileError{errno, true});
    file.fd = std::make_shared<const UniqueFd>(std::move(fd));
    std::lock_guard lock(mutex_);
    held_[path] = file;
    return file;
}

}  // namespace tolvrane::http
