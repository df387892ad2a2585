#pragma once

#include <sys/stat.h>

namespace tolvrane {

// Which file a name stood for when it was looked at: a file renamed over it
// has another inode, one rewritten in place another size or modification time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static FileIdentity of(const struct stat& file) {
        return {file.st_dev, file.st_ino, file.st_size, file.st_mtim};
    }
    bool is(const struct stat& file) const {
        return file.st_dev == device && file.st_ino == inode && file.st_size == size &&
               file.st_mtim.tv_sec == modified.tv_sec && file.st_mtim.tv_nsec == modified.tv_nsec;
    }
};

}  // namespace tolvrane
