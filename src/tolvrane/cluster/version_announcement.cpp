/*
 * Writes a version announcement as query text and reads it back. Scripts in Redis search the text
 * itself, so the order of its members is part of the format. The user is cut to a bound on both
 * ways, since a reader cannot count on the sender having done it.
 */
#include "tolvrane/cluster/version_announcement.hpp"

#include <algorithm>

#include "tolvrane/base/text.hpp"
#include "tolvrane/cluster/message_members.hpp"

namespace tolvrane::cluster {

namespace {

// The user goes into every member's lines and notifications: a name, not the
// megabyte an X-User may hold.
constexpr size_t kLongestUser = 256;

// Counts bytes: a user of 300 keeps the first 256, a shorter one is unchanged.
std::string_view userPart(std::string_view user) { return user.substr(0, kLongestUser); }

}  // namespace

// Another member must follow md5, because the script that adds a holder looks for it between two
// '&'. The user is cut before it is escaped, so no escape is split.
std::string encodeVersionAnnouncement(const VersionAnnouncement& version) {
    // The stamp leads, so a script of Redis's finds it without decoding the rest.
    return "stamp=" + std::to_string(version.stamp) + "&instance=" + queryEscape(version.instance) +
           "&workspace=" + queryEscape(version.workspace) + "&md5=" + version.md5 +
           "&size=" + std::to_string(version.size) + "&holder=" + queryEscape(version.holder) +
           (version.user.empty() ? "" : "&user=" + queryEscape(userPart(version.user)));
}

std::expected<VersionAnnouncement, std::string> parseVersionAnnouncement(std::string_view text) {
    auto members = parseMessageMembers(
        text, {"stamp", "instance", "workspace", "md5", "size", "holder", "user"});
    if (!members) return std::unexpected(members.error());
    auto sender = senderOf(*members);
    if (!sender) return std::unexpected(sender.error());
    auto stamp = numberMember(*members, "stamp");
    if (!stamp) return std::unexpected(stamp.error());
    auto size = numberMember(*members, "size");
    if (!size) return std::unexpected(size.error());
    // Indexing makes a missing member empty; the checks below refuse that for workspace, md5 and
    // holder, while an empty user is allowed.
    VersionAnnouncement version{.instance = std::move(*sender),
                                .workspace = (*members)["workspace"],
                                .stamp = *stamp,
                                .md5 = (*members)["md5"],
                                .size = *size,
                                .holder = (*members)["holder"],
                                .user = std::string(userPart((*members)["user"]))};
    if (version.workspace.empty()) return std::unexpected("no workspace");
    if (version.md5.size() != 32 ||
        !std::all_of(version.md5.begin(), version.md5.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::unexpected("an md5 that is no digest");
    }
    if (!version.holder.starts_with("http://"))
        return std::unexpected("a holder that is no http URL");
    if (version.holder.size() > 2048) return std::unexpected("a holder URL longer than 2 KiB");
    return version;
}

}  // namespace tolvrane::cluster
