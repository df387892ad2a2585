#pragma once

#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvrane/base/file_identity.hpp"

namespace tolvrane {

// What is known of an export file without reading it: its digest and the
// time its bytes last changed, valid only for the file it was noted of.
struct RecordedVersion {
    FileIdentity file;
    std::string digest;
    timespec changed{};  // when its bytes last changed: a refresh of the same bytes keeps it
};

// Writes the record beside an export (under a temporary name, then renamed
// over it). Written before the export's rename, it names the file about to
// be put in place and the one there now, so that whichever of the two a
// crash leaves has its digest at the next start.
std::expected<void, std::string> writeVersionRecord(const std::string& path,
                                                    const std::vector<RecordedVersion>& versions);

// The recorded version of the file, when the record names it; none when the
// record is missing, damaged or of other files (a stale record never gives a
// digest for a file it was not written for).
std::optional<RecordedVersion> recordedVersionOf(const std::string& path, const struct stat& file);

// The same, from the text of a record already read.
std::optional<RecordedVersion> versionInRecord(std::string_view text, const struct stat& file);

}  // namespace tolvrane
