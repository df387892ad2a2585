#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvrane::cluster {

// What an instance tells the others of an invalidation it answered.
struct InvalidationMessage {
    std::string instance;  // the sender's id
    std::string workspace;
    std::string user;  // X-User of the request, empty when absent
    bool operator==(const InvalidationMessage&) const = default;
};

// The message as sent, a query text that keeps every byte of the names:
// "instance=...&workspace=...&user=...".
std::string encodeInvalidationMessage(const InvalidationMessage& message);

// The message of a text another instance sent, or why it is none.
std::expected<InvalidationMessage, std::string> parseInvalidationMessage(std::string_view text);

}  // namespace tolvrane::cluster
