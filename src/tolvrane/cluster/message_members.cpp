/*
 * Splits the query texts instances exchange into decoded members and checks two kinds of them, a
 * sender's id and a decimal number. parseMessageMembers comes first; senderOf and numberMember
 * then work on the map it returns. A failure comes back as a text saying why.
 */
#include "tolvrane/cluster/message_members.hpp"

#include <algorithm>
#include <charconv>

#include "tolvrane/base/text.hpp"

namespace tolvrane::cluster {

std::expected<MessageMembers, std::string> parseMessageMembers(
    std::string_view text, std::initializer_list<std::string_view> known) {
    if (text.size() > kMaxMessage) return std::unexpected("message longer than 4 MiB");
    MessageMembers members;
    for (std::string_view pair : splitOn(text, '&')) {
        // Only the first '=' splits, so a=b=c gives the name a and the value b=c.
        size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return std::unexpected("a member without '='");
        std::string_view key = pair.substr(0, equals);
        auto value = percentDecode(pair.substr(equals + 1), true);
        if (!value) return std::unexpected("a malformed escape in " + quoteText(key.substr(0, 64)));
        // The value is decoded before this test, so a malformed escape refuses the message even
        // under an unknown name, while an unknown name may come twice.
        if (std::find(known.begin(), known.end(), key) == known.end()) continue;
        if (!members.emplace(std::string(key), std::move(*value)).second)
            return std::unexpected("member " + std::string(key) + " twice");
    }
    return members;
}

std::expected<std::string, std::string> senderOf(MessageMembers& members) {
    auto it = members.find("instance");
    if (it == members.end() || it->second.empty()) return std::unexpected("no instance");
    const std::string& id = it->second;
    if (id.size() > 256 ||
        std::any_of(id.begin(), id.end(), [](char c) { return c <= ' ' || c > '~'; })) {
        return std::unexpected("an instance id that is no id");
    }
    // Moves the id out of the map, so call this once for a message.
    return std::move(it->second);
}

std::expected<uint64_t, std::string> numberMember(const MessageMembers& members,
                                                  std::string_view name) {
    auto it = members.find(name);
    if (it == members.end()) return std::unexpected("no " + std::string(name));
    uint64_t number = 0;
    const std::string& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be digits: 12x stops early, -1 does not start with a digit, and a value
    // past 64 bits is out of range.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string(name) + " is no number");
    return number;
}

}  // namespace tolvrane::cluster
