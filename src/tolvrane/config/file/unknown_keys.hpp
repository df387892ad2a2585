#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvrane/config/file/value.hpp"

namespace tolvrane::configfile {

// A key of the file that nothing reads: as written, with the path that leads
// to it ("proxy.adress", "channels.hook[0].urll"), and the known key nearest
// to it in its documented spelling, if one is near enough.
struct UnknownKey {
    std::string key;
    std::string suggestion;
    bool operator==(const UnknownKey&) const = default;
};

// The keys of the file's tree (as read, before the keys are lower-cased) that
// no setting reads, in the order of the tree's maps.
std::vector<UnknownKey> unknownKeys(const Value& root);

// "unknown key proxy.adress (did you mean proxy.address?)".
std::string unknownKeyLine(const UnknownKey& unknown);

// The candidate nearest to the key by edit distance (letters swapped count
// as one edit, case does not count), if it is near enough for a slip of the
// keyboard: at most one edit in four letters, one at least.
std::string nearestKey(std::string_view key, std::span<const std::string_view> candidates);

}  // namespace tolvrane::configfile
