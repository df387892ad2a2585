#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

namespace tolvrane::cluster {

// Larger than any message of this system: the names of a request header of at
// most 1 MiB, each byte escaped in up to three; longer texts are refused unread.
inline constexpr size_t kMaxMessage = 4 << 20;

using MessageMembers = std::map<std::string, std::string, std::less<>>;

// The members of a message sent as a query text ("a=...&b=..."), decoded: each
// known name at most once; names unknown to this version are left for a later one.
std::expected<MessageMembers, std::string> parseMessageMembers(
    std::string_view text, std::initializer_list<std::string_view> known);

// The sender's id of a message, checked: it goes into log lines, so it is
// printable and short, or it is none of ours.
std::expected<std::string, std::string> senderOf(MessageMembers& members);

// A decimal number of a message member; none when it is absent or no number.
std::expected<uint64_t, std::string> numberMember(const MessageMembers& members,
                                                  std::string_view name);

}  // namespace tolvrane::cluster
