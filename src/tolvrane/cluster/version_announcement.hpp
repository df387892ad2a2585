#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvrane::cluster {

// What an instance tells the group of a version of a workspace's export it
// downloaded from the CMS and put in place; also what Redis keeps of the
// group's newest version. The others take the same bytes from a holder and
// check them against the digest and size given here.
struct VersionAnnouncement {
    std::string instance;  // the downloader's id
    std::string workspace;
    // The group's time (Redis's clock, in microseconds) when its download
    // began: it covers every invalidation sent before.
    uint64_t stamp = 0;
    std::string md5;  // 32 lower-case hex digits
    uint64_t size = 0;
    std::string holder;  // the downloader's advertised base URL
    // Whom the downloader refreshed for, as its notifications name it
    // ("anonymous" for no user): the others' refreshes of this version are for
    // the same. Empty: sent by an instance that does not say.
    std::string user;
    bool operator==(const VersionAnnouncement&) const = default;
};

std::string encodeVersionAnnouncement(const VersionAnnouncement& version);

// The announcement of a text another instance sent or Redis kept, or why it is none.
std::expected<VersionAnnouncement, std::string> parseVersionAnnouncement(std::string_view text);

}  // namespace tolvrane::cluster
