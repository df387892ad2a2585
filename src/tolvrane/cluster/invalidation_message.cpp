#include "tolvrane/cluster/invalidation_message.hpp"

#include <algorithm>

#include "tolvrane/base/text.hpp"

namespace tolvrane::cluster {

namespace {

// Larger than any message of this system: the names of a request header of at
// most 1 MiB, each byte escaped in up to three; longer texts are refused unread.
constexpr size_t kMaxMessage = 4 << 20;

}  // namespace

std::string encodeInvalidationMessage(const InvalidationMessage& message) {
    return "instance=" + queryEscape(message.instance) +
           "&workspace=" + queryEscape(message.workspace) + "&user=" + queryEscape(message.user);
}

std::expected<InvalidationMessage, std::string> parseInvalidationMessage(std::string_view text) {
    if (text.size() > kMaxMessage) return std::unexpected("message longer than 4 MiB");
    InvalidationMessage message;
    bool seen[3] = {false, false, false};
    for (std::string_view pair : splitOn(text, '&')) {
        size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return std::unexpected("a member without '='");
        std::string_view key = pair.substr(0, equals);
        auto value = percentDecode(pair.substr(equals + 1), true);
        if (!value) return std::unexpected("a malformed escape in " + quoteText(key.substr(0, 64)));
        int index = key == "instance" ? 0 : key == "workspace" ? 1 : key == "user" ? 2 : -1;
        // Members unknown to this version are left for a later one.
        if (index < 0) continue;
        if (seen[index]) return std::unexpected("member " + std::string(key) + " twice");
        seen[index] = true;
        (index == 0   ? message.instance
         : index == 1 ? message.workspace
                      : message.user) = std::move(*value);
    }
    if (!seen[0] || message.instance.empty()) return std::unexpected("no instance");
    // The id goes into log lines: printable and short, or it is none of ours.
    if (message.instance.size() > 256 ||
        std::any_of(message.instance.begin(), message.instance.end(),
                    [](char c) { return c <= ' ' || c > '~'; })) {
        return std::unexpected("an instance id that is no id");
    }
    if (!seen[1] || message.workspace.empty()) return std::unexpected("no workspace");
    return message;
}

}  // namespace tolvrane::cluster
