/*
 * Bytes go into a file under a temporary name, which a rename then puts over the final one, while
 * a mutex-guarded set lists the temporary paths. Calls run open, write, finish, putInPlace, or
 * open, write, putInPlace, syncInPlace, where the descriptor stays open across the rename.
 * Failures of these steps return text with the path and the errno.
 */
#include "tolvrane/cache/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tolvrane/base/errno_text.hpp"

namespace tolvrane {

void PendingFiles::add(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

void PendingFiles::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
}

void PendingFiles::removeAll() {
    std::lock_guard lock(mutex_);
    // The paths stay listed. A file still open loses only its name: writing goes on, but its
    // rename then fails.
    for (const std::string& path : paths_) ::unlink(path.c_str());
}

AtomicFile::AtomicFile(std::string temporaryPath, PendingFiles& pending)
    : path_(std::move(temporaryPath)), pending_(pending) {
    pending_.add(path_);
}

AtomicFile::~AtomicFile() {
    fd_.reset();
    // After putInPlace the same path may be listed again by another AtomicFile, whose entry must
    // stay.
    if (registered_) pending_.remove(path_);
}

std::expected<void, std::string> AtomicFile::open() {
    fd_ = UniqueFd{::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (!fd_) return std::unexpected("open " + path_ + ": " + errnoText(errno));
    written_ = writtenBack_ = 0;
    return {};
}

std::expected<void, std::string> AtomicFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("write " + path_ + ": " + errnoText(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        written_ += n;
    }
    // The disk writes behind as the bytes come, so the sync before the rename
    // waits for the last stretch only (137 ms for 100 MiB here otherwise).
    constexpr off_t kWriteBehind = 8 << 20;
    // Writes of 3 MiB start it at 9 MiB, then at 18 MiB. The result is ignored, as the later fsync
    // decides success.
    if (written_ - writtenBack_ >= kWriteBehind) {
        ::sync_file_range(fd_.get(), writtenBack_, written_ - writtenBack_, SYNC_FILE_RANGE_WRITE);
        writtenBack_ = written_;
    }
    return {};
}

std::expected<void, std::string> AtomicFile::finish() {
    if (::fsync(fd_.get()) != 0) return std::unexpected("sync " + path_ + ": " + errnoText(errno));
    // release() empties fd_ first, so the destructor cannot close the same number again.
    if (::close(fd_.release()) != 0)
        return std::unexpected("close " + path_ + ": " + errnoText(errno));
    return {};
}

std::expected<void, std::string> AtomicFile::putInPlace(const std::string& path) {
    if (std::rename(path_.c_str(), path.c_str()) != 0) {
        return std::unexpected("rename " + path_ + " " + path + ": " + errnoText(errno));
    }
    pending_.remove(path_);
    registered_ = false;
    return {};
}

// Errors name the final path, since after the rename path_ no longer names this file.
std::expected<void, std::string> AtomicFile::syncInPlace(const std::string& path) {
    if (::fsync(fd_.get()) != 0) return std::unexpected("sync " + path + ": " + errnoText(errno));
    if (::close(fd_.release()) != 0)
        return std::unexpected("close " + path + ": " + errnoText(errno));
    return {};
}

void AtomicFile::abandon() {
    fd_.reset();
    ::unlink(path_.c_str());
}

void syncDirectory(const std::string& directory) {
    UniqueFd dir{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir) ::fsync(dir.get());
}

}  // namespace tolvrane
