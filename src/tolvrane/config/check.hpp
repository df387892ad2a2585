#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tolvrane/config/config.hpp"

namespace tolvrane {

// The lines that end a start, and refuse a reload, for the durations that are
// none, in the order a start checks them.
std::vector<std::string> invalidDurations(const Config& config);

// What becomes of a cache directory that is not there: made (by a start), or
// only looked at (by a check, which changes nothing).
enum class MissingDirectory { Create, Leave };

// Readies the cache directory for the export files: a directory this process
// can create files in. A missing one whose parent exists is made, mode 0750,
// with Create (true then); with Leave it is only found that it could be. The
// error is the line's text after "failed to read config: ".
std::expected<bool, std::string> prepareCacheDirectory(const std::string& directory,
                                                       MissingDirectory missing);

// Whether the access log's destination could be opened for appending, found
// out without creating the file; the error as the start gives it after
// "failed to read config: ".
std::expected<void, std::string> accessLogCanOpen(const std::string& destination);

// Every problem of the configuration file at the path under the API key,
// each as the line a start logs for it: what ends a start, and what a start
// only logs (unknown keys, entries it skips). Opens no listener and connects
// to nothing.
std::vector<std::string> checkConfigFile(const std::string& path, std::string_view apiKey);

}  // namespace tolvrane
