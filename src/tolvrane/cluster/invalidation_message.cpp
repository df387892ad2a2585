/*
 * Turns an invalidation into the query text instances exchange, and back. Parsing goes through the
 * shared member parser, then checks the sender, the workspace and the stamp in turn; the first
 * failed check decides the error.
 */
#include "tolvrane/cluster/invalidation_message.hpp"

#include "tolvrane/base/text.hpp"
#include "tolvrane/cluster/message_members.hpp"

namespace tolvrane::cluster {

std::string encodeInvalidationMessage(const InvalidationMessage& message) {
    std::string text = "instance=" + queryEscape(message.instance) +
                       "&workspace=" + queryEscape(message.workspace) +
                       "&user=" + queryEscape(message.user);
    // Zero stands for no stamp and is left out; a text without one parses back to zero.
    if (message.stamp != 0) text += "&stamp=" + std::to_string(message.stamp);
    return text;
}

std::expected<InvalidationMessage, std::string> parseInvalidationMessage(std::string_view text) {
    auto members = parseMessageMembers(text, {"instance", "workspace", "user", "stamp"});
    if (!members) return std::unexpected(members.error());
    auto sender = senderOf(*members);
    if (!sender) return std::unexpected(sender.error());
    InvalidationMessage message;
    message.instance = std::move(*sender);
    // Indexing adds a missing member as empty, so an absent workspace and an empty one are refused
    // alike.
    message.workspace = (*members)["workspace"];
    if (message.workspace.empty()) return std::unexpected("no workspace");
    message.user = (*members)["user"];
    if (members->contains("stamp")) {
        auto stamp = numberMember(*members, "stamp");
        if (!stamp) return std::unexpected(stamp.error());
        message.stamp = *stamp;
    }
    return message;
}

}  // namespace tolvrane::cluster
