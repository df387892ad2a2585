/*
 * Hands out shared descriptors of export files, reusing a held one while the path still names the
 * same file and opening it anew otherwise. Replacing or releasing a slot drops only the map's
 * share, so an answer still sending keeps its descriptor. The mutex guards the map, while stat and
 * open run outside it.
 */
#include "tolvrane/http/front/open_exports.hpp"

#include <fcntl.h>

#include <cerrno>

namespace tolvrane::http {

std::shared_ptr<const UniqueFd> OpenExports::share(UniqueFd fd) const {
    if (!closer_) return std::make_shared<const UniqueFd>(std::move(fd));
    return std::shared_ptr<UniqueFd>(new UniqueFd(std::move(fd)),
                                     [closer = closer_](UniqueFd* last) {
                                         closer(std::move(*last));
                                         delete last;
                                     });
}

void OpenExports::release(const std::string& slot) {
    std::lock_guard lock(mutex_);
    // If this was the last share, the closer runs here under the mutex, so it must not call back
    // into this object.
    held_.erase(slot);
}

std::expected<ExportFile, ExportFileError> OpenExports::open(const std::string& path,
                                                             const std::string& slot) {
    const std::string& key = slot.empty() ? path : slot;
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) {
        // Saved at once, since locking and erasing may change errno.
        const int error = errno;
        std::lock_guard lock(mutex_);
        held_.erase(key);
        return std::unexpected(ExportFileError{error});
    }
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(key);
        // The held descriptor keeps its inode from being reused, so an equal inode and device mean
        // the very same file.
        if (it != held_.end() && it->second.path == path &&
            it->second.file.info.st_ino == now.st_ino &&
            it->second.file.info.st_dev == now.st_dev) {
            // The same file; its length and date as they are now.
            return ExportFile{it->second.file.fd, now};
        }
    }
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return std::unexpected(ExportFileError{errno});
    ExportFile file;
    // Length and date from the descriptor itself: the name may have moved on already.
    if (::fstat(fd.get(), &file.info) != 0) return std::unexpected(ExportFileError{errno, true});
    file.fd = share(std::move(fd));
    std::lock_guard lock(mutex_);
    held_[key] = Held{path, file};
    return file;
}

}  // namespace tolvrane::http
