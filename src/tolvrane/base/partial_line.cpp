#include "tolvrane/base/partial_line.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace tolvrane {

size_t takeBackPartialLine(int fd, std::string_view text, size_t written) {
    const size_t lastEnd = text.substr(0, written).rfind('\n');
    const size_t lineStart = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
    const auto partial = static_cast<off_t>(written - lineStart);
    if (partial == 0) return lineStart;
    struct stat file {};
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    // The file's end must be this writer's: what another appended is not cut.
    if (end < partial || ::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size != end)
        return written;
    if (::ftruncate(fd, end - partial) != 0) return written;
    // A descriptor without O_APPEND would leave a hole at its old offset.
    ::lseek(fd, end - partial, SEEK_SET);
    return lineStart;
}

}  // namespace tolvrane
