#include "tolvrane/cache/version_record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/unique_fd.hpp"

namespace tolvrane {

namespace {

// One line per version: a marker that a partly written file cannot end with,
// then the numbers of its identity, its digest and its time.
constexpr std::string_view kMarker = "tolvrane-version-1";
constexpr size_t kLongestRecord = 1024;
constexpr size_t kDigestLength = 32;
// Times outside these bounds are no time a version had (and would overflow
// the arithmetic of those who read it): the record is damaged.
constexpr long long kLatestSeconds = 7258118400;  // 2200-01-01
constexpr long long kNanosPerSecond = 1000000000;

bool isTime(long long seconds, long long nanos) {
    return seconds >= 0 && seconds < kLatestSeconds && nanos >= 0 && nanos < kNanosPerSecond;
}

bool takeNumber(std::string_view& rest, auto& value) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
    return true;
}

std::optional<RecordedVersion> parseLine(std::string_view line) {
    if (!line.starts_with(kMarker)) return std::nullopt;
    std::string_view rest = line.substr(kMarker.size());
    RecordedVersion version;
    unsigned long long device = 0, inode = 0;
    long long size = 0, modifiedSeconds = 0, modifiedNanos = 0, changedSeconds = 0,
              changedNanos = 0;
    if (!takeNumber(rest, device) || !takeNumber(rest, inode) || !takeNumber(rest, size) ||
        !takeNumber(rest, modifiedSeconds) || !takeNumber(rest, modifiedNanos))
        return std::nullopt;
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    if (rest.size() < kDigestLength) return std::nullopt;
    version.digest = std::string(rest.substr(0, kDigestLength));
    if (version.digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    rest.remove_prefix(kDigestLength);
    if (!takeNumber(rest, changedSeconds) || !takeNumber(rest, changedNanos) || !rest.empty())
        return std::nullopt;
    if (!isTime(modifiedSeconds, modifiedNanos) || !isTime(changedSeconds, changedNanos))
        return std::nullopt;
    version.file = {
        static_cast<dev_t>(device), static_cast<ino_t>(inode), static_cast<off_t>(size),
        timespec{static_cast<time_t>(modifiedSeconds), static_cast<long>(modifiedNanos)}};
    version.changed = {static_cast<time_t>(changedSeconds), static_cast<long>(changedNanos)};
    return version;
}

}  // namespace

std::expected<void, std::string> writeVersionRecord(const std::string& path,
                                                    const std::vector<RecordedVersion>& versions) {
    std::string text;
    for (const RecordedVersion& version : versions) {
        fmt::format_to(std::back_inserter(text), "{} {} {} {} {} {} {} {} {}\n", kMarker,
                       static_cast<unsigned long long>(version.file.device),
                       static_cast<unsigned long long>(version.file.inode),
                       static_cast<long long>(version.file.size),
                       static_cast<long long>(version.file.modified.tv_sec),
                       static_cast<long long>(version.file.modified.tv_nsec), version.digest,
                       static_cast<long long>(version.changed.tv_sec),
                       static_cast<long long>(version.changed.tv_nsec));
    }
    const std::string temporary = path + ".new";
    // Made anew, never through whatever else may have been put at its name.
    ::unlink(temporary.c_str());
    UniqueFd fd{
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640)};
    if (!fd) return std::unexpected("open " + temporary + ": " + errnoText(errno));
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = "write " + temporary + ": " + errnoText(errno);
            ::unlink(temporary.c_str());
            return std::unexpected(why);
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    fd.reset();
    // Not synced: after a power loss a record that is empty or cut short is
    // no record, and a whole one still names only the files it was written for.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = "rename " + temporary + ": " + errnoText(errno);
        ::unlink(temporary.c_str());
        return std::unexpected(why);
    }
    return {};
}

std::optional<RecordedVersion> recordedVersionOf(const std::string& path, const struct stat& file) {
    // A record is a regular file of ours: anything else at its name (a FIFO
    // would block the start) is no record.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd) return std::nullopt;
    struct stat record {};
    if (::fstat(fd.get(), &record) != 0 || !S_ISREG(record.st_mode)) return std::nullopt;
    char buffer[kLongestRecord];
    size_t length = 0;
    while (length < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    if (length == sizeof buffer) return std::nullopt;  // no record of ours is this long
    return versionInRecord(std::string_view(buffer, length), file);
}

std::optional<RecordedVersion> versionInRecord(std::string_view text, const struct stat& file) {
    // Every line whole, or none is taken.
    if (text.empty() || !text.ends_with('\n')) return std::nullopt;
    std::optional<RecordedVersion> found;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        auto version = parseLine(text.substr(0, end));
        if (!version) return std::nullopt;
        if (!found && version->file.is(file)) found = std::move(version);
        text.remove_prefix(end + 1);
    }
    return found;
}

}  // namespace tolvrane
