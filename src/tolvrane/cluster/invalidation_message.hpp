#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tolvrane::cluster {

// What an instance tells the others of an invalidation it answered.
struct InvalidationMessage {
    std::string instance;  // the sender's id
    std::string workspace;
    std::string user;  // X-User of the request, empty when absent
    // The group's time when it was sent (Redis's clock, in microseconds): a
    // download begun after it covers it. Zero: sent by a version without one.
    uint64_t stamp = 0;
    bool operator==(const InvalidationMessage&) const = default;
};

// The message as sent, a query text that keeps every byte of the names:
// "instance=...&workspace=...&user=..." (the stamp is added as it is published).
std::string encodeInvalidationMessage(const InvalidationMessage& message);

// The message of a text another instance sent, or why it is none.
std::expected<InvalidationMessage, std::string> parseInvalidationMessage(std::string_view text);

}  // namespace tolvrane::cluster
