#pragma once

#include <curl/curl.h>

#include <expected>
#include <optional>
#include <string>

#include "tolvrane/config/config.hpp"

namespace tolvrane {

// Whether a notification arrived, or why it did not.
using Delivery = std::expected<void, std::string>;

// Delivers one event to one channel by the notifier of its type.
Delivery notify(Channel& channel, const std::string& workspace, std::string user,
                const std::string& event);

// The webhook notifier of "default" and "velto" channels. Follows redirects
// itself, at most ten requests, and moves the channel to the redirect target.
// Its failures are logged here, with the texts of the system.
Delivery notifyDefault(Channel& channel, const std::string& workspace, const std::string& event,
                       std::optional<std::string> payload = std::nullopt,
                       CURL* httpClient = nullptr, int redirectCount = 0);

// The update message of a "slack" channel, sent through the Slack client.
Delivery notifySlack(const Channel& channel, const std::string& workspace, const std::string& user);

// Upper-cases every code point of a UTF-8 text; invalid bytes become U+FFFD.
std::string toUpperUnicode(const std::string& text);

}  // namespace tolvrane
