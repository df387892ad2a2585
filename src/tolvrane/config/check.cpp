/*
 * Tries out what a start needs from the file system and gathers the configuration's problems as
 * lines of text. checkConfigFile ties the parts together: it reads the file, then adds the stored
 * duration and listen errors, then the results of the cache directory and access log probes. The
 * probes make a temporary entry and remove it, instead of reading permission bits, so the kernel's
 * own answer decides. With MissingDirectory::Create prepareCacheDirectory also makes the directory
 * for good; the check passes Leave.
 */
#include "tolvrane/config/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tolvrane/base/errno_text.hpp"
#include "tolvrane/base/unique_fd.hpp"

namespace tolvrane {

namespace {

std::string parentOf(const std::string& path) {
    // A bare name has no parent in its text: "cache" gives "", which becomes "." so that the probe
    // looks in the working directory.
    std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? std::string(".") : parent;
}

// Whether files can be made in the directory: one is made and removed at
// once, under a name no export or access log has. The errno when not.
std::expected<void, int> filesCanBeMadeIn(const std::string& directory) {
    std::string name = directory + "/.tolvrane-check-XXXXXX";
    // mkostemp writes the name it chose over the X's in the string, so the unlink below removes
    // that very file.
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    ::unlink(name.c_str());
    return {};
}

// Whether a directory can be made in the parent, found the same way.
std::expected<void, int> directoriesCanBeMadeIn(const std::string& parent) {
    std::string name = parent + "/.tolvrane-check-XXXXXX";
    if (!::mkdtemp(name.data())) return std::unexpected(errno);
    ::rmdir(name.c_str());
    return {};
}

}  // namespace

std::vector<std::string> invalidDurations(const Config& config) {
    std::vector<std::string> lines;
    // The three are tested independently, so one bad duration does not hide the others.
    if (!config.proxy.shutdownTimeout)
        lines.push_back("invalid shutdown timeout value: " + config.proxy.shutdownTimeout.error());
    if (!config.proxy.readHeaderTimeout)
        lines.push_back("invalid read header timeout value: " +
                        config.proxy.readHeaderTimeout.error());
    if (!config.cache.autoUpdatePeriod)
        lines.push_back("invalid auto-update duration value: " +
                        config.cache.autoUpdatePeriod.error());
    return lines;
}

std::expected<bool, std::string> prepareCacheDirectory(const std::string& directory,
                                                       MissingDirectory missing) {
    // An empty text would put the files at the root of the file system.
    if (directory.empty())
        return std::unexpected(std::string("cache.directory: must not be empty"));
    const std::string named = "cache.directory " + directory + ": ";
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) return std::unexpected(named + "not a directory");
        if (auto made = filesCanBeMadeIn(directory); !made)
            return std::unexpected(named + "cannot create files in it: " + errnoText(made.error()));
        // False means the directory was there already; true is kept for one made by this call.
        return false;
    }
    // ENOENT alone leads on to making the directory. Another errno, such as EACCES, says nothing
    // about whether it exists, so it is returned as it is.
    if (errno != ENOENT) return std::unexpected(named + errnoText(errno));
    const std::string parent = parentOf(directory);
    // When the parent's stat fails for another reason, the attempt to make a directory below
    // reports the errno.
    if (::stat(parent.c_str(), &info) != 0 && errno == ENOENT)
        return std::unexpected(named + "does not exist, nor does its parent " + parent);
    if (missing == MissingDirectory::Leave) {
        if (auto made = directoriesCanBeMadeIn(parent); !made)
            return std::unexpected(
                named + "does not exist and cannot be created: " + errnoText(made.error()));
        return false;
    }
    if (::mkdir(directory.c_str(), 0750) != 0)
        return std::unexpected(named + "does not exist and cannot be created: " + errnoText(errno));
    // The umask applies to mode 0750 and can take away the owner's write bit, so even a directory
    // just made is probed.
    if (auto made = filesCanBeMadeIn(directory); !made)
        return std::unexpected(named + "cannot create files in it: " + errnoText(made.error()));
    return true;
}

std::expected<void, std::string> accessLogCanOpen(const std::string& destination) {
    // These three name no file to open.
    if (destination.empty() || destination == "stderr" || destination == "stdout") return {};
    const std::string failed = "log.access: open " + destination + ": ";
    // Without blocking: a FIFO no one reads must not hold the check up.
    UniqueFd fd(
        ::open(destination.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd) return {};
    // Only a missing file goes on to the directory probe; a refusal such as EACCES is the answer
    // itself.
    if (errno != ENOENT) return std::unexpected(failed + errnoText(errno));
    // A start would create it: its directory must let it.
    if (auto made = filesCanBeMadeIn(parentOf(destination)); !made)
        return std::unexpected(failed + errnoText(made.error()));
    return {};
}

std::vector<std::string> checkConfigFile(const std::string& path, std::string_view apiKey) {
    auto config = readConfigFile(path);
    if (!config) {
        // A failed read returns no Config and so loses the warnings gathered on the way; the file
        // is read again to put its unknown keys before the error.
        std::vector<std::string> problems = unknownKeysIn(path);
        problems.push_back("failed to read config: " + config.error());
        return problems;
    }
    std::vector<std::string> problems = config->warnings;
    if (apiKey.empty()) problems.emplace_back("missing env variable API_KEY");
    for (std::string& line : invalidDurations(*config)) problems.push_back(std::move(line));
    if (!config->proxy.listen) problems.push_back(config->proxy.listen.error());
    // An empty metrics address is left out here, whatever its listen setting holds.
    if (!config->metrics.address.empty() && !config->metrics.listen)
        problems.push_back(config->metrics.listen.error());
    if (auto ready = prepareCacheDirectory(config->cache.directory, MissingDirectory::Leave);
        !ready)
        problems.push_back("failed to read config: " + ready.error());
    if (auto opens = accessLogCanOpen(config->log.access); !opens)
        problems.push_back("failed to read config: " + opens.error());
    return problems;
}

}  // namespace tolvrane
